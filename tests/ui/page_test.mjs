// The editor page in headless Chromium against a fake plug-in: native calls, events and "level.json".
// Usage: node page_test.mjs <UI folder> <output folder for screenshots>
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { installFakeBackend, startServer } from "./fake_backend.mjs";

const chromiumPath = process.env.SV_CHROMIUM || "/usr/bin/chromium";
const [uiRoot, outputDir] = process.argv.slice(2);

if (!uiRoot || !outputDir) throw new Error("usage: node page_test.mjs <UI folder> <output folder>");
if (!fs.existsSync(chromiumPath))
  throw new Error(`page tests need Chromium at ${chromiumPath} (Debian package "chromium"; tools/install-deps.sh installs it)`);

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  throw new Error("page tests need playwright-core: run tests/ui/install.sh (npm ci) first");
}

const stateText =
  '{"isBypassed":0,"settings":{    "ui_skin":0},"params":[' +
  '{    "name":"Bypass",    "id": 0,    "value": 0.000000},' +
  '{    "name":"Sphere",    "id": 1,    "value": 1.000000},' +
  '{    "name":"Contour",    "id": 2,    "value": 2.000000}]}';

let server;
let browser;
let context;
let page;

const calls = () => page.evaluate(() => window.__nativeCalls);
const clearCalls = () => page.evaluate(() => (window.__nativeCalls.length = 0));
const emit = (eventId, payload) =>
  page.evaluate(([id, text]) => window.__JUCE__.backend.emitByBackend(id, text), [eventId, JSON.stringify(payload)]);
const hasClass = (selector, name) => page.$eval(selector, (element, n) => element.classList.contains(n), name);
const litButtons = (group) =>
  page.$$eval(`#group_${group} .button.enabled`, (buttons) => buttons.map((b) => Number(b.dataset.value)));

async function openPage(width = 800, height = 205) {
  await context?.close();
  context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(installFakeBackend, { root: server.url, state: stateText });
  page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(server.url);
  await page.waitForSelector("#container:not(.hidden)", { timeout: 5000 });
  assert.deepEqual(errors, []);
}

before(async () => {
  server = await startServer(uiRoot);
  // Playwright gives every launch a fresh, empty profile directory of its own.
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe("editor page", () => {
  beforeEach(() => openPage());

  test("asks for the state, then for an update, and shows the state", async () => {
    assert.deepEqual(await calls(), [
      { name: "getPluginState", params: ["Bypass", "Sphere", "Contour"] },
      { name: "checkForUpdate", params: [] },
    ]);
    assert.equal(await hasClass("body", "frozen"), false);
    assert.deepEqual(await litButtons("sphere"), [1]);
    assert.deepEqual(await litButtons("contour"), [2]);
    assert.equal(await hasClass("#button_bypass", "enabled"), false);
    assert.equal(await page.textContent(".field_productVersion"), "1.0.2");
    assert.equal(await page.textContent(".field_vendorName"), "BRISKO by Veltrane");
  });

  test("mode buttons send their value halved and light at once", async () => {
    const cases = [
      { group: "sphere", id: 1, value: 0 },
      { group: "sphere", id: 1, value: 2 },
      { group: "sphere", id: 1, value: 2 },
      { group: "contour", id: 2, value: 1 },
      { group: "contour", id: 2, value: 0 },
    ];
    for (const { group, id, value } of cases) {
      await clearCalls();
      await page.click(`#group_${group} .button[data-value="${value}"]`);
      assert.deepEqual(await calls(), [{ name: "setParamValue", params: [id, value / 2] }], `${group} ${value}`);
      assert.deepEqual(await litButtons(group), [value], `${group} ${value}`);
    }
  });

  test("bypass sends 0.5 when off and 0 when on", async () => {
    for (const [sent, on] of [[0.5, true], [0, false]]) {
      await clearCalls();
      await page.click("#button_bypass");
      assert.deepEqual(await calls(), [{ name: "setParamValue", params: [0, sent] }]);
      assert.equal(await hasClass("#button_bypass", "enabled"), on);
      assert.equal(await hasClass("body", "bypassed"), on);
    }
  });

  test("juce::param updates the buttons", async () => {
    const cases = [
      { id: 1, value: "1.500000", group: "sphere", lit: [2] },
      { id: 1, value: "3.000000", group: "sphere", lit: [] },
      { id: 1, value: "0.400000", group: "sphere", lit: [0] },
      { id: 2, value: "1.000000", group: "contour", lit: [1] },
      { id: 7, value: "0.000000", group: "contour", lit: [1] },
    ];
    for (const { id, value, group, lit } of cases) {
      await emit("juce::param", `{"id":${id}, "value":${value}}`);
      assert.deepEqual(await litButtons(group), lit, `id ${id} value ${value}`);
    }
    for (const [value, on] of [["0.500000", true], ["0.000000", false]]) {
      await emit("juce::param", `{"id":0, "value":${value}}`);
      assert.equal(await hasClass("#button_bypass", "enabled"), on);
      assert.equal(await hasClass("body", "bypassed"), on);
    }
  });

  test("juce::bypass freezes and thaws the page", async () => {
    for (const stalled of [true, false]) {
      await emit("juce::bypass", stalled);
      assert.equal(await hasClass("body", "frozen"), stalled);
    }
  });

  test("juce::versioncheck shows the notice only for a newer build of another version", async () => {
    const cases = [
      { reply: '{"status":"error","data":{"version":"1.0.3","timestamp":1800000000}}', shown: false },
      { reply: '{"status":"success","data":{"version":"1.0.2","timestamp":1800000000}}', shown: false },
      { reply: '{"status":"success","data":{"version":"1.0.3","timestamp":1746019893}}', shown: false },
      { reply: '{"status":"success","data":{"version":"<b>x</b>","timestamp":1800000000}}', shown: false },
      { reply: "not json", shown: false },
      { reply: '{"status":"success","data":{"version":"1.0.3","timestamp":"1800000000"}}', shown: true },
    ];
    for (const { reply, shown } of cases) {
      await emit("juce::versioncheck", reply);
      assert.equal(await hasClass("body", "outdated"), shown, reply);
    }
    assert.equal(await page.textContent(".field_latestProductVersion"), "1.0.3");
    assert.ok(await page.isVisible("#notification_update"));

    await clearCalls();
    await page.click("#notification_update");
    assert.deepEqual(await calls(), [{ name: "openProductURL", params: [] }]);
    await clearCalls();
    await page.click("#notification_update .close");
    assert.deepEqual(await calls(), []);
  });

  test("the peak LED follows level.json on every juce::draw", async () => {
    const cases = [
      { peaks: [1.01, -100], lit: true },
      { peaks: [-100, -100], lit: false },
      { peaks: [-100, 2.0], lit: true },
      { peaks: [1.0, 1.0], lit: false },
    ];
    for (const { peaks, lit } of cases) {
      server.setPeaks(...peaks);
      const answered = page.waitForResponse((response) => response.url().endsWith("/level.json"));
      await emit("juce::draw", null);
      await answered;
      await page.waitForFunction((on) => document.getElementById("led_peak").classList.contains("enabled") === on, lit, { timeout: 2000 });
    }
  });

  test("the context menu resets the window size and opens the about dialog", async () => {
    await page.click("#container", { button: "right", position: { x: 100, y: 100 } });
    assert.equal(await hasClass("#contextmenu", "visible"), true);
    await clearCalls();
    await page.click("#context_ui_reset");
    assert.deepEqual(await calls(), [{ name: "setSettingValue", params: ["ui_h", 0] }]);
    assert.equal(await hasClass("#contextmenu", "hidden"), true);

    await page.click("#container", { button: "right", position: { x: 100, y: 100 } });
    await page.click("#context_about");
    assert.equal(await hasClass("#about", "visible"), true);
    assert.equal(await page.textContent("#about .field_productName"), "Sonivale VEVOVED");
    await page.mouse.click(5, 5);
    assert.equal(await hasClass("#about", "hidden"), true);
  });
});

describe("scaling", () => {
  test("the panel fills the window at any width", async () => {
    for (const [width, height] of [[800, 205], [1254, 322], [400, 103]]) {
      await openPage(width, height);
      await page.waitForTimeout(150);
      const box = await page.$eval("#container", (element) => element.getBoundingClientRect().toJSON());
      const scale = width / 3135;
      assert.ok(Math.abs(box.width - 3035 * scale) < 1, `${width}: panel width ${box.width}`);
      assert.ok(Math.abs(box.left - 50 * scale) < 1 && Math.abs(box.top - 50 * scale) < 1, `${width}: panel place`);
      fs.mkdirSync(outputDir, { recursive: true });
      await page.screenshot({ path: path.join(outputDir, `editor_${width}x${height}.png`) });
    }
  });
});
