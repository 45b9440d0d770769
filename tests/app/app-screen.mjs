// The application on the X screen as a person meets it: the main page's window, real pointer clicks
// on the page's elements, and screenshots of its pages.
import { writeFile } from 'node:fs/promises';
import { waitFor, xdotool } from './app.mjs';

// The X window of the main page, found by its size: `size` ([width, height]) or, without it, the
// page's current inner size.
export async function mainWindow(app, size) {
  const [w, h] = size || (await app.eval('[innerWidth, innerHeight]'));
  return waitFor(() => app.xWindowBySize(w, h), { what: 'the main window' });
}

// Clicks the middle of an element of the main page with the real pointer, as a person does.
export async function clickElement(app, selector, size) {
  const win = await mainWindow(app, size);
  const r = await app.eval(`(() => {
    const b = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2];
  })()`);
  await xdotool('mousemove', Math.round(win.x + r[0]), Math.round(win.y + r[1]));
  await xdotool('click', 1);
}

// Writes a PNG of the application's page at url to file.
export async function screenshotPage(app, url, file) {
  const client = await app.client(url);
  const { data } = await client.Page.captureScreenshot({ format: 'png' });
  await writeFile(file, Buffer.from(data, 'base64'));
}
