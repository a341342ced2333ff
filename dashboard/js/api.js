// The controller this page talks to, its REST calls and its WebSocket streams.

const kStoreKey = 'quorvex.controller';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function stored() {
  try {
    return JSON.parse(localStorage.getItem(kStoreKey)) || {};
  } catch {
    return {};
  }
}

// Served by a controller, the page talks to it unless told otherwise.
function defaultUrl() {
  return location.protocol.startsWith('http') && location.pathname.startsWith('/ui') ? location.origin : '';
}

let current = { url: '', secret: '' };

// A launcher (the desktop runner) may hand over the address and secret in the
// query; they are kept and taken out of the address bar at once.
export function loadController() {
  const params = new URLSearchParams(location.search);
  const saved = stored();
  current = { url: saved.url || defaultUrl(), secret: saved.secret || '' };
  if (params.has('controller') || params.has('secret')) {
    current = { url: params.get('controller') || defaultUrl(), secret: params.get('secret') || '' };
    saveController(current);
    history.replaceState(null, '', location.pathname + location.hash);
  }
  return current;
}

export function saveController(c) {
  current = { url: c.url.replace(/\/+$/, ''), secret: c.secret };
  localStorage.setItem(kStoreKey, JSON.stringify(current));
}

export function controller() {
  return current;
}

export async function api(method, path, body, { signal, base = current } = {}) {
  const headers = {};
  if (base.secret) headers.Authorization = 'Bearer ' + base.secret;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(base.url + path, {
      method, headers, signal, body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, `cannot reach the controller at ${base.url || location.origin}`);
  }
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (!res.ok) {
    const message = data && typeof data === 'object' && data.message ? data.message : String(data || res.statusText);
    throw new ApiError(res.status, message.trim());
  }
  return data;
}

export const enc = encodeURIComponent;

// The WebSocket address of a stream, with the secret as its token.
export function streamUrl(path) {
  const url = new URL((current.url || location.origin) + path);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  if (current.secret) url.searchParams.set('token', current.secret);
  return url.href;
}

// A WebSocket stream of JSON messages that reconnects after a drop. The
// returned function ends it.
export function stream(path, onMessage, onState = () => {}) {
  let socket = null;
  let closed = false;
  let retry = 500;
  let timer = 0;
  const open = () => {
    socket = new WebSocket(streamUrl(path));
    socket.onopen = () => {
      retry = 500;
      onState(true);
    };
    socket.onmessage = (e) => {
      let v;
      try {
        v = JSON.parse(e.data);
      } catch {
        return;
      }
      onMessage(v);
    };
    socket.onclose = () => {
      if (closed) return;
      onState(false);
      timer = setTimeout(open, retry);
      retry = Math.min(retry * 2, 8000);
    };
  };
  open();
  return () => {
    closed = true;
    clearTimeout(timer);
    if (socket) socket.close();
  };
}
