// The page's first script: records what the web view offers before anything
// else runs, and sends web views too old for the application to the
// unsupported page.
(function () {
  'use strict';
  var ipc = window.__VELTARO_IPC__;
  var probe = {
    systemHttp: window.__VELTARO_SYSTEM_HTTP__ === true,
    ipc: typeof ipc === 'object' && ipc !== null && typeof ipc.invoke === 'function',
    platform: ipc && typeof ipc.os === 'string' ? ipc.os : null,
    secureContext: window.isSecureContext === true,
    randomUUID: typeof crypto === 'object' && typeof crypto.randomUUID === 'function',
    modules: typeof HTMLScriptElement === 'function' && 'noModule' in HTMLScriptElement.prototype,
    fetch: typeof fetch === 'function',
    textEncoder: typeof TextEncoder === 'function'
  };
  Object.defineProperty(window, '__VELTARO_PROBE__', { value: Object.freeze(probe) });
  if (!probe.modules || !probe.fetch || !probe.textEncoder || !probe.randomUUID) {
    window.location.replace('/unsupported.html');
  }
})();
