import { getNativeFunction, getBackendResourceAddress } from "./juce/index.js";

const designWidth = 3135;

const Param = { Bypass: undefined, Sphere: undefined, Contour: undefined };
let Settings = {};

const initialisationData = () => window.__JUCE__.initialisationData;
const firstValue = (name) => {
  const value = initialisationData()[name];
  return Array.isArray(value) ? value[0] : value;
};

function callNativeFunction(name, ...args) {
  return getNativeFunction(name)(...args);
}

function parseJson(text, what) {
  try {
    return JSON.parse(text);
  } catch (error) {
    console.error(`Ignored ${what} that does not parse:`, text);
    return undefined;
  }
}

function applyScale() {
  const container = document.getElementById("container");
  container.style.transform = `scale(${window.innerWidth / designWidth})`;
}

function setFieldText(name, text) {
  for (const element of document.getElementsByClassName(`field_${name}`)) element.textContent = String(text);
}

function setFrozen(frozen) {
  document.body.classList.toggle("frozen", frozen === true);
}

// Shows or hides an element; with a position, places its top left there, kept inside the window.
function updateElement(element, show, position) {
  if (element.classList.contains("hidden") || element.classList.contains("visible")) {
    element.classList.toggle("hidden", !show);
    element.classList.toggle("visible", show);
  }
  if (position) {
    const x = Math.max(0, Math.min(position.x, window.innerWidth - element.offsetWidth));
    const y = Math.max(0, Math.min(position.y, window.innerHeight - element.offsetHeight));
    element.style.left = `${x}px`;
    element.style.top = `${y}px`;
  }
}

function onGroupParamChange(name, value) {
  const index = Math.round(Number(value));
  for (const button of document.querySelectorAll(`#group_${name} .button`))
    button.classList.toggle("enabled", Number(button.dataset.value) === index);
}

function onBypassParamChange(value) {
  const on = Number(value) > 0;
  document.getElementById("button_bypass").classList.toggle("enabled", on);
  document.body.classList.toggle("bypassed", on);
}

function onParamChange(id, value) {
  if (id === undefined || id === null) return;
  if (id === Param.Bypass) onBypassParamChange(value);
  else if (id === Param.Sphere) onGroupParamChange("sphere", value);
  else if (id === Param.Contour) onGroupParamChange("contour", value);
}

function sendParamValue(id, value) {
  callNativeFunction("setParamValue", id, value / 2).then((answer) => parseJson(answer, "answer"));
  onParamChange(id, value);
}

const peakAbove = (peak) => typeof peak === "number" && peak > 0 && 20 * Math.log10(peak) > 0;

async function fetchData() {
  try {
    const response = await fetch(getBackendResourceAddress("level.json"));
    if (!response.ok) return;
    const { peak } = await response.json();
    if (!Array.isArray(peak)) return;
    document.getElementById("led_peak").classList.toggle("enabled", peakAbove(peak[0]) || peakAbove(peak[1]));
  } catch (error) {
    // A failed fetch leaves the LED as it is.
  }
}

const versionPattern = /^[0-9A-Za-z.\-]{1,32}$/;

function onVersionCheck(data) {
  if (data === null || typeof data !== "object") return;
  const { version, timestamp } = data;
  if (typeof version !== "string" || !versionPattern.test(version)) return;
  if (typeof timestamp !== "number" && typeof timestamp !== "string") return;
  if (version === firstValue("productVersion")) return;
  const newest = parseInt(timestamp, 10);
  if (!Number.isFinite(newest) || newest <= parseInt(firstValue("productBuildTimestamp"), 10)) return;
  setFieldText("latestProductVersion", version);
  document.body.classList.add("outdated");
}

function openAboutDialog() {
  updateElement(document.getElementById("about"), true);
}

function applyPluginState(answer) {
  const state = parseJson(answer, "plug-in state");
  if (state === null || typeof state !== "object") return;
  setFrozen(state.isBypassed === 1 || state.isBypassed === true);
  Settings = state.settings || {};
  for (const entry of Array.isArray(state.params) ? state.params : []) {
    if (entry === null || typeof entry !== "object" || typeof entry.name !== "string") continue;
    Param[entry.name] = entry.id;
    if (entry.id === Param.Bypass) onBypassParamChange(entry.value);
    else if (entry.id === Param.Sphere || entry.id === Param.Contour) onGroupParamChange(entry.name.toLowerCase(), entry.value);
  }
  document.getElementById("container").classList.remove("hidden");
}

function attachInteraction() {
  for (const button of document.getElementsByClassName("button")) {
    button.addEventListener("mousedown", () => button.classList.add("pressed"));
    button.addEventListener("mouseup", () => button.classList.remove("pressed"));
    button.addEventListener("mouseleave", () => button.classList.remove("pressed"));
  }

  for (const [group, name] of [["sphere", "Sphere"], ["contour", "Contour"]])
    for (const button of document.querySelectorAll(`#group_${group} .button`))
      button.addEventListener("click", () => sendParamValue(Param[name], Number(button.dataset.value)));

  const bypass = document.getElementById("button_bypass");
  bypass.addEventListener("click", () => sendParamValue(Param.Bypass, bypass.classList.contains("enabled") ? 0 : 1));

  const menu = document.getElementById("contextmenu");
  document.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    if (document.getElementById("container").contains(event.target))
      updateElement(menu, true, { x: event.clientX + 2, y: event.clientY - 6 });
  });
  document.addEventListener("click", (event) => {
    if (!event.ctrlKey)
      for (const element of document.getElementsByClassName("contextmenu")) updateElement(element, false);
  });
  document.getElementById("context_ui_reset").addEventListener("click", () => callNativeFunction("setSettingValue", "ui_h", 0));
  document.getElementById("context_about").addEventListener("click", openAboutDialog);

  const about = document.getElementById("about");
  about.addEventListener("mousedown", (event) => {
    if (event.target === about) updateElement(about, false);
  });

  for (const close of document.getElementsByClassName("close"))
    close.addEventListener("click", (event) => {
      event.stopPropagation();
      const shown = close.closest(".visible");
      if (shown) updateElement(shown, false);
      else close.parentElement.classList.add("hidden");
    });

  document.getElementById("notification_update").addEventListener("click", () => callNativeFunction("openProductURL"));

  document.addEventListener("keydown", (event) => {
    const focused = document.activeElement;
    if (event.key === "Backspace" && !(focused && focused.classList.contains("input"))) {
      event.preventDefault();
      event.stopPropagation();
    }
  });
}

function registerListeners() {
  const backend = window.__JUCE__.backend;
  backend.addEventListener("juce::draw", () => fetchData());
  backend.addEventListener("juce::bypass", (payload) => {
    const stalled = typeof payload === "string" ? parseJson(payload, "bypass event") : payload;
    if (typeof stalled === "boolean") setFrozen(stalled);
  });
  backend.addEventListener("juce::param", (payload) => {
    const change = typeof payload === "string" ? parseJson(payload, "parameter event") : payload;
    if (change !== null && typeof change === "object") onParamChange(change.id, change.value);
  });
  backend.addEventListener("juce::versioncheck", (payload) => {
    const reply = typeof payload === "string" ? parseJson(payload, "version reply") : payload;
    if (reply !== null && typeof reply === "object" && reply.status === "success") onVersionCheck(reply.data);
  });
}

function start() {
  applyScale();
  window.addEventListener("resize", applyScale);
  attachInteraction();
  for (const name of ["productName", "productVersion", "productBuildNumber", "vendorName"]) setFieldText(name, firstValue(name) ?? "");
  setFieldText("year", new Date().getFullYear());
  registerListeners();
  callNativeFunction("getPluginState", "Bypass", "Sphere", "Contour").then(applyPluginState);
  callNativeFunction("checkForUpdate");
}

if (document.readyState === "complete") start();
else window.addEventListener("load", start);
