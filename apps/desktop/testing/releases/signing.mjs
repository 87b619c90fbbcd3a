// Test support for the window tests (Node.js): a minisign key pair made on the spot and
// signatures in the minisign file forms, Base64-wrapped the way the updater's settings and
// release manifests carry them, as signing.hpp makes them for the C++ tests. No private key is
// ever stored: each run makes its own.
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';

const base64 = (bytes) => Buffer.from(bytes).toString('base64');

export function makeKeyPair() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const keyId = randomBytes(8);
  const rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyIdHex = Buffer.from(keyId).reverse().toString('hex').toUpperCase();
  return {
    // The public-key file, as the updater's "pubkey" setting holds it.
    pubkey: base64(`untrusted comment: minisign public key ${keyIdHex}\n` +
      `${base64(Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]))}\n`),
    // The signature file of `data` (a Buffer), as a release manifest's "signature" holds it.
    // With a version, the trusted comment names it ("version:<version>"), and the updater then
    // installs the data only under a manifest of that very version.
    sign(data, { version } = {}) {
      const signature = sign(null, data, privateKey);
      const trusted = 'timestamp:1700000000\tfile:quarrin' + (version === undefined ? '' : `\tversion:${version}`);
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
      return base64('untrusted comment: signature from minisign secret key\n' +
        `${base64(Buffer.concat([Buffer.from('Ed'), keyId, signature]))}\n` +
        `trusted comment: ${trusted}\n${base64(global)}\n`);
    },
  };
}
