// Reads a Sentry envelope with Sentry's own published parser (@sentry/core's parseEnvelope) and
// prints what it found as JSON: the envelope header, each item's header, the event, and the
// envelope endpoint Sentry derives from the DSN. Exits 1 when the envelope does not parse.
//   node check_envelope.js <node_modules> <envelope file>
const path = require('path');
const fs = require('fs');
const core = require(path.join(process.argv[2], '@sentry/core'));
const bytes = fs.readFileSync(process.argv[3]);
let envelope;
try {
  envelope = core.parseEnvelope(new Uint8Array(bytes));
} catch (error) {
  console.error('the envelope does not parse: ' + error);
  process.exit(1);
}
const [header, items] = envelope;
const out = { header, items: [], event: null, endpoint: null };
for (const [itemHeader, payload] of items) {
  // With a length in its header an item comes back as its bytes; without, already parsed.
  const text = payload instanceof Uint8Array ? Buffer.from(payload).toString('utf8') : null;
  const entry = { header: itemHeader, bytes: text === null ? null : payload.length };
  if (itemHeader.type === 'event' || itemHeader.type === 'feedback') {
    let parsed;
    try {
      parsed = text === null ? payload : JSON.parse(text);
    } catch (error) {
      console.error('item ' + itemHeader.type + ' is no JSON: ' + error);
      process.exit(1);
    }
    entry.payload = parsed;
    if (itemHeader.type === 'event') out.event = parsed;
  } else {
    entry.text = text;
  }
  out.items.push(entry);
}
const dsn = core.makeDsn(header.dsn);
if (dsn) out.endpoint = core.getEnvelopeEndpointWithUrlEncodedAuth(dsn);
console.log(JSON.stringify(out));
