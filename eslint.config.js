// Lint for the embedded pages, the technician console, the Node test suites and benchmarks.
import js from "@eslint/js";
import globals from "globals";

// Names the page scripts share across files: rtc.js defines the room and the widgets, app.js (or
// the console's own script) defines the environment object.
const pageGlobals = {
    hostBridge: "readonly",
    BV: "readonly",
    BVRoom: "readonly",
    BVMarks: "readonly",
    BVAnnotator: "readonly",
    BVChat: "readonly",
    BVUpload: "readonly",
    BVMicMeter: "readonly",
    AUTH: "writable",
    SERVER: "writable",
    DEFAULT_SERVER: "readonly",
};

export default [
    { ignores: ["build*/**", "node_modules/**", "tests/fuzz/corpus-work/**"] },
    js.configs.recommended,
    {
        linterOptions: { reportUnusedDisableDirectives: "warn" },
        rules: {
            "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }],
            "no-empty": ["error", { allowEmptyCatch: true }],
            eqeqeq: ["error", "smart"],
            "no-var": "error",
            "prefer-const": ["error", { destructuring: "all" }],
        },
    },
    {
        // Plain scripts sharing one global scope per page.
        files: ["pages/**/*.js", "server/console/**/*.js", "tests/pages/fixtures/**/*.js"],
        languageOptions: {
            sourceType: "script",
            globals: { ...globals.browser, ...pageGlobals },
        },
        rules: {
            "no-unused-vars": ["error", { vars: "local", args: "none", caughtErrors: "none" }],
            "no-redeclare": ["error", { builtinGlobals: false }],
        },
    },
    {
        // The bridge script runs inside a function together with QWebChannel.
        files: ["src/lib/host_bridge.js"],
        languageOptions: {
            sourceType: "script",
            globals: { ...globals.browser, qt: "readonly", QWebChannel: "readonly" },
        },
    },
    {
        // Tests and benchmarks run in Node and hand functions to pages, so both sets of names apply.
        files: ["**/*.mjs", "eslint.config.js"],
        languageOptions: {
            sourceType: "module",
            globals: { ...globals.node, ...globals.browser, ...pageGlobals },
        },
    },
];
