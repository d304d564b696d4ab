'use strict';
// The calls as diagnostics_channel tracing channels (tarvex:read,
// tarvex:write, tarvex:start), the convention APM tools hook into. Node
// before 18.19 has no tracingChannel(): the same channel names are published
// by hand, without the context binding that tracePromise() does.
const dc = require('diagnostics_channel');

const EVENTS = ['start', 'end', 'asyncStart', 'asyncEnd', 'error'];

function tracingChannels(name, channels = dc) {
  if (typeof channels.tracingChannel === 'function') return channels.tracingChannel(name);
  const tc = {};
  for (const event of EVENTS) tc[event] = channels.channel(`tracing:${name}:${event}`);
  return tc;
}

const listened = (tc) =>
  tc.start.hasSubscribers || tc.end.hasSubscribers || tc.asyncStart.hasSubscribers || tc.asyncEnd.hasSubscribers || tc.error.hasSubscribers;

// By hand, in the order tracePromise() publishes.
function traceByHand(tc, fn, context) {
  tc.start.publish(context);
  let promise;
  try {
    promise = fn();
  } catch (error) {
    context.error = error;
    tc.error.publish(context);
    throw error;
  } finally {
    tc.end.publish(context);
  }
  const settled = () => {
    tc.asyncStart.publish(context);
    tc.asyncEnd.publish(context);
  };
  return promise.then(
    (result) => {
      context.result = result;
      settled();
      return result;
    },
    (error) => {
      context.error = error;
      tc.error.publish(context);
      settled();
      throw error;
    });
}

// fn() returns a promise; nothing is made when nobody listens.
function trace(tc, fn, context) {
  if (!listened(tc)) return fn();
  if (typeof tc.tracePromise === 'function') return tc.tracePromise(fn, context);
  return traceByHand(tc, fn, context);
}

const channels = {
  read: tracingChannels('tarvex:read'),
  write: tracingChannels('tarvex:write'),
  start: tracingChannels('tarvex:start'),
};

module.exports = { channels, trace, traced: listened, tracingChannels };
