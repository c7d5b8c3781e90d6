// The page's side: window.postMessage({type: "kvsigner-sign", id, properties})
// signs with the control's properties (PostURL, DataToBeSigned, ...); the
// answer comes back as {type: "kvsigner-result", id, result, signature}.
// A post the control asks for is made here as a form post, so the browser
// shows the server's answer as it would have.
(() => {
  function post(navigate) {
    const form = document.createElement("form");
    form.method = "POST";
    form.action = navigate.url;
    form.enctype = "application/x-www-form-urlencoded";
    if (navigate.target) form.target = navigate.target;
    for (const [name, value] of new URLSearchParams(navigate.body)) {
      const field = document.createElement("input");
      field.type = "hidden";
      field.name = name;
      field.value = value;
      form.appendChild(field);
    }
    document.documentElement.appendChild(form);
    form.submit();
  }

  window.addEventListener("message", (event) => {
    if (event.source !== window || !event.data || event.data.type !== "kvsigner-sign") return;
    const id = event.data.id;
    const port = chrome.runtime.connect({ name: "kvsigner" });
    port.onMessage.addListener((reply) => {
      if (reply.type === "navigate") {
        post(reply.navigate);
      } else if (reply.type === "result") {
        window.postMessage(
          { type: "kvsigner-result", id, result: reply.result, signature: reply.signature || null, error: reply.error },
          window.location.origin
        );
        port.disconnect();
      }
    });
    port.postMessage({ id, properties: event.data.properties || {} });
  });
})();
