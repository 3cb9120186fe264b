// What the broker checks of every frame the agent sends: the wire form (one
// compact JSON object, HTML-safe escaping, one final line feed) and the exact
// members of each frame type, in their order. Written from the protocol's
// description, independently of the agent's own encoder.

export const ERR_CODES = new Set(['overloaded', 'op_denied', 'model_unavailable', 'timeout', 'ollama_error']);

const HELLO_MEMBERS = ['t', 'protocol', 'token', 'agent_id', 'agent_version', 'capabilities'];
const CAPABILITY_MEMBERS = ['models', 'gpu', 'vram_mb', 'max_concurrency'];
const USAGE_MEMBERS = ['prompt_tokens', 'eval_tokens', 'total_duration_ns', 'eval_duration_ns'];

// Members of each frame type the agent may send after its hello.
const AGENT_FRAME_MEMBERS = {
  chunk: ['t', 'id', 'delta'],
  end: ['t', 'id', 'usage'],
  err: ['t', 'id', 'code', 'message'],
  // The agent's pings and pongs never carry an id.
  ping: ['t'],
  pong: ['t'],
};

export const AGENT_FRAME_TYPES = new Set(Object.keys(AGENT_FRAME_MEMBERS));

// Checks the bytes of one message. Returns { body, object, problems } where
// `object` is the decoded JSON object (or null) and each problem is
// { kind, message }.
export function checkWire(text, isText = true) {
  const problems = [];
  if (!isText) problems.push({ kind: 'binary', message: 'frame came as a binary message, not a text message' });

  let body = text;
  if (!text.endsWith('\n')) {
    problems.push({ kind: 'frame', message: 'frame does not end with a line feed' });
  } else {
    body = text.slice(0, -1);
    if (body.endsWith('\n') || body.endsWith('\r')) {
      problems.push({ kind: 'frame', message: 'frame ends with more than a single line feed' });
    }
  }

  let object = null;
  let value;
  try {
    value = JSON.parse(body);
  } catch (err) {
    problems.push({ kind: 'frame', message: `frame is not JSON: ${err.message}` });
    return { body, object, problems };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    problems.push({ kind: 'frame', message: `frame is a JSON ${value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value}, not an object` });
    return { body, object, problems };
  }
  object = value;

  // Extra line ends were reported above; they do not also count as blanks.
  const blank = firstBlankOutsideStrings(body.replace(/[\r\n]+$/, ''));
  if (blank >= 0) {
    problems.push({ kind: 'not_compact', message: `white space between tokens at byte ${blank}` });
  }
  const unsafe = /[<>&\u2028\u2029]/.exec(body);
  if (unsafe) {
    const ch = unsafe[0];
    const shown = ch === '\u2028' ? 'U+2028' : ch === '\u2029' ? 'U+2029' : `"${ch}"`;
    problems.push({ kind: 'unescaped', message: `${shown} written literally at index ${unsafe.index} (must be a \\u escape)` });
  }
  return { body, object, problems };
}

function firstBlankOutsideStrings(text) {
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === ' ' || c === '\t' || c === '\n' || c === '\r') {
      return i;
    }
  }
  return -1;
}

function membersProblem(where, object, expected) {
  const keys = Object.keys(object);
  if (keys.length === expected.length && keys.every((k, i) => k === expected[i])) return null;
  return `${where} has members [${keys.join(', ')}], expected [${expected.join(', ')}] in that order`;
}

const isInt = (v) => typeof v === 'number' && Number.isInteger(v);

// Checks the members of the hello. Returns a list of problem texts.
export function checkHelloShape(hello) {
  const out = [];
  const m = membersProblem('hello', hello, HELLO_MEMBERS);
  if (m) out.push(m);
  if (!isInt(hello.protocol)) out.push('hello protocol is not an integer');
  for (const key of ['token', 'agent_id', 'agent_version']) {
    if (typeof hello[key] !== 'string') out.push(`hello ${key} is not a text`);
  }
  const caps = hello.capabilities;
  if (caps === null || typeof caps !== 'object' || Array.isArray(caps)) {
    out.push('hello capabilities is not an object');
    return out;
  }
  const c = membersProblem('hello capabilities', caps, CAPABILITY_MEMBERS);
  if (c) out.push(c);
  if (caps.models !== null && !(Array.isArray(caps.models) && caps.models.every((x) => typeof x === 'string'))) {
    out.push('hello capabilities.models is neither null nor a list of texts');
  }
  if (typeof caps.gpu !== 'string') out.push('hello capabilities.gpu is not a text');
  for (const key of ['vram_mb', 'max_concurrency']) {
    if (!isInt(caps[key])) out.push(`hello capabilities.${key} is not an integer`);
  }
  return out;
}

// Checks the members of a frame sent after the hello. Returns a list of
// problem texts; an unknown type is reported by the caller.
export function checkFrameShape(frame) {
  const expected = AGENT_FRAME_MEMBERS[frame.t];
  if (!expected) return [];
  const out = [];
  const m = membersProblem(`${frame.t} frame`, frame, expected);
  if (m) out.push(m);
  if ('id' in frame && typeof frame.id !== 'string') out.push(`${frame.t} id is not a text`);
  if (frame.t === 'err') {
    if (typeof frame.code !== 'string' || !ERR_CODES.has(frame.code)) out.push(`err code ${JSON.stringify(frame.code)} is not one of ${[...ERR_CODES].join(', ')}`);
    if (typeof frame.message !== 'string') out.push('err message is not a text');
  }
  if (frame.t === 'end') {
    const u = frame.usage;
    if (u === null || typeof u !== 'object' || Array.isArray(u)) {
      out.push('end usage is not an object');
    } else {
      const um = membersProblem('end usage', u, USAGE_MEMBERS);
      if (um) out.push(um);
      for (const key of USAGE_MEMBERS) if (key in u && !isInt(u[key])) out.push(`end usage.${key} is not an integer`);
    }
  }
  return out;
}

// The delta of a chunk exactly as the agent wrote it. The members before it
// are `t` and `id`, whose strings cannot hold an unescaped quote, so the first
// `,"delta":` is the member boundary.
export function rawDelta(body) {
  const at = body.indexOf(',"delta":');
  if (at < 0 || !body.endsWith('}')) return undefined;
  return body.slice(at + ',"delta":'.length, -1);
}

// Text of an answer made of Ollama lines: chat pieces are in message.content,
// generate pieces in response.
export function answerText(deltas) {
  let text = '';
  for (const d of deltas) {
    if (d && typeof d === 'object') {
      if (d.message && typeof d.message.content === 'string') text += d.message.content;
      else if (typeof d.response === 'string') text += d.response;
    }
  }
  return text;
}
