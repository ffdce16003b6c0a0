// A stand-in for the plug-in behind the editor page: serves UI/ and "level.json" on 127.0.0.1, and
// gives the page the same window.__JUCE__ entry points the plug-in's bridge does. Native calls are
// recorded in the page (window.__nativeCalls) and answered like the plug-in answers them.
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";

const mimeTypes = {
  ".html": "text/html",
  ".css": "text/css",
  ".js": "text/javascript",
  ".json": "application/json",
  ".png": "image/png",
  ".jpg": "image/jpeg",
};

// Serves the page files from `root`; "level.json" answers the peaks set last with setPeaks.
export async function startServer(root) {
  let peaks = [-100, -100];
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    if (relative === "level.json") {
      response.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      response.end(`{"peak":[${peaks.map((p) => p.toFixed(6)).join(",")}]}`);
      return;
    }
    const file = path.resolve(root, relative);
    if (!file.startsWith(path.resolve(root) + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      const type = mimeTypes[path.extname(file)];
      response.writeHead(200, type ? { "Content-Type": type } : {});
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    setPeaks(left, right) {
      peaks = [left, right];
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Runs in the page before its own scripts. `state` is the answer to "getPluginState".
export function installFakeBackend({ root, state }) {
  const initialisationData = {
    __juce__platform: ["linux"],
    __juce__functions: ["checkForUpdate", "getPluginState", "openProductURL", "setParamValue", "setSettingValue"],
    __juce__registeredGlobalEventIds: ["__juce__invoke"],
    productBuildNumber: ["0"],
    productBuildTimestamp: ["1746019893"],
    productName: ["Sonivale VEVOVED"],
    productVersion: ["1.0.2"],
    vendorName: ["BRISKO by Veltrane"],
  };
  const answers = { setParamValue: "true", setSettingValue: "true", getPluginState: state };
  window.__nativeCalls = [];
  window.__JUCE__ = {
    initialisationData,
    resourceProviderRoot: root,
    postMessage(text) {
      const { eventId, payload } = JSON.parse(text);
      if (eventId !== "__juce__invoke") return;
      window.__nativeCalls.push({ name: payload.name, params: payload.params });
      const result = answers[payload.name] ?? "";
      setTimeout(() => window.__JUCE__.backend.emitByBackend("__juce__complete", JSON.stringify({ promiseId: payload.resultId, result })), 0);
    },
  };
}
