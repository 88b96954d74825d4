// Shared by the nodrelle tests: the built addon, and Ed25519 manifests signed here with
// Node's own crypto.
'use strict';
const crypto = require('node:crypto');

const addonPath = process.env.NODRELLE_ADDON;
if (!addonPath) throw new Error('NODRELLE_ADDON must name the built nodrelle.node');
const nodrelle = require(addonPath);

const L = (1n << 252n) + 27742317777372353535851937790883648493n;

function publisher() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const der = publicKey.export({ format: 'der', type: 'spki' });
  return { privateKey, keyHex: der.subarray(der.length - 32).toString('hex') };
}

function signedMessage(m) {
  return `vantrel-bundle-v1\n${m.bundle}\n${m.url}\n${m.sha256}\n${m.minHost}\n${m.serial}\n${m.platform}\n`;
}

// The manifest with its signature over its own members.
function signed(pub, fields) {
  const signature = crypto.sign(null, Buffer.from(signedMessage(fields)), pub.privateKey).toString('hex');
  return { ...fields, signature };
}

const offer = () => ({
  bundle: 'runner-2024.11',
  url: 'https://downloads.example.test/runner-2024.11.tar.zst',
  sha256: 'ab'.repeat(32),
  minHost: 3,
  serial: 42,
  platform: 'linux-x64',
});

// The signature's scalar S replaced by S + L: the same signature, not reduced.
function withUnreducedScalar(signatureHex) {
  const bytes = Buffer.from(signatureHex, 'hex');
  let s = 0n;
  for (let i = 31; i >= 0; i--) s = (s << 8n) | BigInt(bytes[32 + i]);
  s += L;
  for (let i = 0; i < 32; i++) {
    bytes[32 + i] = Number(s & 0xffn);
    s >>= 8n;
  }
  return bytes.toString('hex');
}

module.exports = { nodrelle, addonPath, publisher, signed, offer, withUnreducedScalar };
