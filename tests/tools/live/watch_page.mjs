// Opens a page in a running Chromium through its DevTools protocol (node's own WebSocket,
// nothing from npm), reads the video element's currentTime once a second for a while,
// and saves a screenshot. Prints one line per reading: "time SECONDS", then "ended".
//
//   node --experimental-websocket watch_page.mjs DEVTOOLS_PORT PAGE_URL SECONDS SCREENSHOT
import { writeFileSync } from "node:fs";

const [port, pageUrl, seconds, screenshot] = process.argv.slice(2);
const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
const target = targets.find((t) => t.type === "page");
if (!target) throw new Error("no page to drive");
const socket = new WebSocket(target.webSocketDebuggerUrl);
await new Promise((resolve, reject) => {
  socket.onopen = resolve;
  socket.onerror = reject;
});
let next = 1;
const waiting = new Map();
socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.id && waiting.has(message.id)) {
    waiting.get(message.id)(message);
    waiting.delete(message.id);
  }
};
function send(method, params = {}) {
  const id = next++;
  socket.send(JSON.stringify({ id, method, params }));
  return new Promise((resolve) => waiting.set(id, resolve));
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

await send("Emulation.setDeviceMetricsOverride",
           { width: 640, height: 480, deviceScaleFactor: 1, mobile: false });
await send("Page.navigate", { url: pageUrl });
for (let i = 0; i < Number(seconds); i++) {
  await sleep(1000);
  const reply = await send("Runtime.evaluate", {
    expression: "(() => { const v = document.querySelector('video'); return v ? v.currentTime : -1; })()",
    returnByValue: true,
  });
  console.log(`time ${reply.result?.result?.value ?? -1}`);
}
const shot = await send("Page.captureScreenshot", { format: "png" });
writeFileSync(screenshot, Buffer.from(shot.result.data, "base64"));
console.log("ended");
socket.close();
process.exit(0);
