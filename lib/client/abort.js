'use strict';
// One 'abort' listener per signal, however many calls wait on it: a signal
// may serve any number of calls at once (readMany of many names, a batch of
// reads) without EventTarget's "possible memory leak" warning, and the
// listener goes once the last call waiting on it has settled.
const waiting = new WeakMap(); // signal -> Set of callbacks

// Calls `onAbort` once when `signal` aborts; returns the function that
// forgets it. Callbacks run in the order they were added.
function whenAborted(signal, onAbort) {
  // Too late to hear of it: the caller checks `aborted` itself, and a listener
  // added now would only pile up on the signal.
  if (signal.aborted) return () => {};
  let callbacks = waiting.get(signal);
  if (!callbacks) {
    callbacks = new Set();
    const dispatch = () => {
      waiting.delete(signal);
      // One forgotten by an earlier callback is not called, as with listeners.
      for (const callback of [...callbacks]) if (callbacks.delete(callback)) callback();
    };
    callbacks.dispatch = dispatch;
    waiting.set(signal, callbacks);
    signal.addEventListener('abort', dispatch, { once: true });
  }
  const entry = () => onAbort();
  callbacks.add(entry);
  return () => {
    if (!callbacks.delete(entry) || callbacks.size > 0 || waiting.get(signal) !== callbacks) return;
    waiting.delete(signal);
    signal.removeEventListener('abort', callbacks.dispatch);
  };
}

module.exports = { whenAborted };
