// The page's view of the plug-in: native functions, and addresses of resources the plug-in serves.
import "./check_native_interop.js";

class PendingCalls {
  constructor() {
    this.nextId = 0;
    this.pending = new Map();
    window.__JUCE__.backend.addEventListener("__juce__complete", ({ promiseId, result }) => {
      const resolve = this.pending.get(promiseId);
      if (resolve === undefined) return;
      this.pending.delete(promiseId);
      resolve(result);
    });
  }

  create() {
    const id = this.nextId++;
    const promise = new Promise((resolve) => this.pending.set(id, resolve));
    return [id, promise];
  }
}

const pendingCalls = new PendingCalls();

// Returns a function that calls the named native function and resolves with its result.
function getNativeFunction(name) {
  if (!window.__JUCE__.initialisationData.__juce__functions.includes(name))
    console.warn(`Native function ${name} is not registered by the plug-in`);

  return function (...args) {
    const [resultId, promise] = pendingCalls.create();
    window.__JUCE__.backend.emitEvent("__juce__invoke", { name, params: args, resultId });
    return promise;
  };
}

const platformRoots = {
  windows: "https://juce.backend/",
  linux: "juce://juce.backend/",
  macos: "juce://juce.backend/",
  ios: "juce://juce.backend/",
};

// The address at which the plug-in's resource provider serves `path`.
function getBackendResourceAddress(path) {
  const relative = path.startsWith("/") ? path.substring(1) : path;
  if (typeof window.__JUCE__.resourceProviderRoot === "string")
    return window.__JUCE__.resourceProviderRoot + relative;

  const root = platformRoots[window.__JUCE__.initialisationData.__juce__platform[0]];
  if (root === undefined) {
    console.warn("Unknown platform: resource address left relative");
    return relative;
  }
  return root + relative;
}

export { getNativeFunction, getBackendResourceAddress };
