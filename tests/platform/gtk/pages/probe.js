// Talks to the tray through the helper: every step sends what the last answer was and does
// what the next answer asks ({"do": "close"} closes the window).
const bridge = window.webkit.messageHandlers.nestora;
const state = document.getElementById("state");

function loaded(src) {
  return new Promise((done) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = () => done("loaded");
    s.onerror = () => done("error");
    document.head.appendChild(s);
  });
}

async function run() {
  // Non-ASCII text written into this file: it arrives intact only when the helper serves
  // the file as UTF-8.
  let report = { hello: "héllo → ✓", missing: await loaded("missing.js") };
  for (;;) {
    state.textContent = "waiting: " + JSON.stringify(report);
    let answer;
    try {
      answer = await bridge.postMessage({ type: "invoke", name: "step", args: report });
      report = { resolved: answer };
    } catch (e) {
      report = { rejected: e && e.message !== undefined ? e.message : String(e) };
    }
    if (answer && answer.do === "close") {
      window.close();
      return;
    }
  }
}
run();
