// Forwards one signing request of a page to the native host and brings its
// answer back. The page's origin is the browser's (sender.origin), never
// the page's own claim; the host checks it against the machine's list.
const HOST = "com.brovanta.kvsigner";

chrome.runtime.onConnect.addListener((page) => {
  if (page.name !== "kvsigner") return;
  const origin = page.sender && page.sender.origin;
  page.onMessage.addListener((request) => {
    if (!origin || !request || typeof request.properties !== "object") {
      page.postMessage({ type: "result", id: request && request.id, result: 87, error: "no origin" });
      return;
    }
    const native = chrome.runtime.connectNative(HOST);
    let signature = "";
    let done = false;
    native.onMessage.addListener((reply) => {
      if (reply.navigate) {
        page.postMessage({ type: "navigate", navigate: reply.navigate });
        return;
      }
      if (typeof reply.signature === "string") signature += reply.signature;
      if (reply.more) return;
      done = true;
      page.postMessage({ type: "result", id: request.id, result: reply.result, signature, error: reply.error });
      native.disconnect();
    });
    native.onDisconnect.addListener(() => {
      if (done) return;
      const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "the signing host ended";
      page.postMessage({ type: "result", id: request.id, result: 1223, error: why });
    });
    native.postMessage({ origin, properties: request.properties });
  });
});
