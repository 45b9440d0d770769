// hostBridge: invoke(command, args) and listen(event, handler) for the
// application's pages. Runs before the page's own scripts, wrapped in a function
// together with QWebChannel.
'use strict';

const transport = (typeof qt === 'object' && qt && qt.webChannelTransport) || null;

const nativeSide = new Promise(function (resolve, reject) {
  if (!transport) {
    reject('hostBridge is not available here');
    return;
  }
  new QWebChannel(transport, function (channel) { resolve(channel.objects.bridge); });
});
nativeSide.catch(function () {});

const subscriptions = new Map();  // event name -> [{id, handler}]
let nextSubscription = 1;

nativeSide.then(function (nativeObject) {
  nativeObject.nativeEvent.connect(function (event, payloadJson) {
    let payload = null;
    try { payload = JSON.parse(payloadJson); } catch (e) { payload = null; }
    const list = (subscriptions.get(event) || []).slice();
    for (const sub of list) {
      try {
        sub.handler({ event: event, id: sub.id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  });
}, function () {});

function invoke(command, args) {
  return nativeSide.then(function (nativeObject) {
    return new Promise(function (resolve, reject) {
      let argsJson;
      try {
        argsJson = args === undefined || args === null ? '{}' : JSON.stringify(args);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      if (typeof argsJson !== 'string') argsJson = '{}';
      nativeObject.invoke(String(command), argsJson, function (envelope) {
        let answer;
        try { answer = JSON.parse(envelope); } catch (e) { answer = { ok: false, error: 'invalid answer' }; }
        if (answer && answer.ok) resolve(answer.result === undefined ? null : answer.result);
        else reject(answer ? answer.error : 'invalid answer');
      });
    });
  });
}

function listen(event, handler) {
  return nativeSide.then(function () {
    const name = String(event);
    const sub = { id: nextSubscription++, handler: handler };
    if (!subscriptions.has(name)) subscriptions.set(name, []);
    subscriptions.get(name).push(sub);
    return function unlisten() {
      const list = subscriptions.get(name);
      if (!list) return;
      const at = list.indexOf(sub);
      if (at >= 0) list.splice(at, 1);
    };
  });
}

Object.defineProperty(window, 'hostBridge', {
  value: Object.freeze({ invoke: invoke, listen: listen }),
  enumerable: true,
  configurable: false,
  writable: false,
});
