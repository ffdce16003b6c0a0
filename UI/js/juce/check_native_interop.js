// Page side of the native bridge: makes sure window.__JUCE__ exists with an event registry.
// The host injects this before the page; loading it again keeps what is already there.

class ListenerRegistry {
  constructor() {
    this.nextId = 0;
    this.listeners = new Map();
  }

  add(fn) {
    const id = this.nextId++;
    this.listeners.set(id, fn);
    return id;
  }

  remove(id) {
    this.listeners.delete(id);
  }

  call(payload) {
    for (const fn of Array.from(this.listeners.values())) fn(payload);
  }
}

class Backend {
  constructor() {
    this.registries = new Map();
  }

  addEventListener(eventId, fn) {
    if (!this.registries.has(eventId)) this.registries.set(eventId, new ListenerRegistry());
    return [eventId, this.registries.get(eventId).add(fn)];
  }

  removeEventListener([eventId, id]) {
    const registry = this.registries.get(eventId);
    if (registry) registry.remove(id);
  }

  emitEvent(eventId, payload) {
    window.__JUCE__.postMessage(JSON.stringify({ eventId, payload }));
  }

  emitByBackend(eventId, payloadText) {
    const registry = this.registries.get(eventId);
    if (registry) registry.call(JSON.parse(payloadText));
  }
}

if (typeof window.__JUCE__ === "undefined") window.__JUCE__ = { postMessage() {} };

window.__JUCE__.initialisationData = Object.assign(
  {
    __juce__platform: [],
    __juce__functions: [],
    __juce__registeredGlobalEventIds: [],
    __juce__sliders: [],
    __juce__toggles: [],
    __juce__comboBoxes: [],
  },
  window.__JUCE__.initialisationData
);

if (typeof window.__JUCE__.backend === "undefined") window.__JUCE__.backend = new Backend();
