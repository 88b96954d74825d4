'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { addonDir, korvanePath, load } = require('./support.js');

test('the addon and the SDK library lie in one folder and find each other there', () => {
  const sdkPath = path.join(addonDir, 'libdiscord_partner_sdk.so');
  assert.ok(fs.existsSync(korvanePath));
  assert.ok(fs.existsSync(sdkPath));

  const dynamic = execFileSync('readelf', ['-d', korvanePath], { encoding: 'utf8' });
  assert.match(dynamic, /\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[\$ORIGIN\]/);
  assert.match(dynamic, /\(NEEDED\)\s+Shared library: \[libdiscord_partner_sdk\.so\]/);
  const sdkDynamic = execFileSync('readelf', ['-d', sdkPath], { encoding: 'utf8' });
  assert.match(sdkDynamic, /\(SONAME\)\s+Library soname: \[libdiscord_partner_sdk\.so\]/);

  const exported = execFileSync('nm', ['-D', '--defined-only', korvanePath], { encoding: 'utf8' })
    .trim().split('\n').map((line) => line.split(' ').pop()).sort();
  assert.deepEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('without the SDK library beside it the addon does not load', () => {
  const alone = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-alone-'));
  try {
    fs.copyFileSync(korvanePath, path.join(alone, 'korvane.node'));
    assert.throws(() => require(path.join(alone, 'korvane.node')), /libdiscord_partner_sdk\.so/);
  } finally {
    fs.rmSync(alone, { recursive: true, force: true });
  }
});

test('the module defines its sixteen functions in order, each without a name', () => {
  const { korvane } = load();
  assert.deepEqual(Object.keys(korvane), [
    'initClient', 'authorize', 'getStatus', 'getAuthStatus', 'getLastError', 'runCallbacks',
    'updateRichPresence', 'clearRichPresence', 'consumeActivityJoin', 'registerLaunchCommand',
    'disconnect', 'connect', 'restoreToken', 'refreshToken', 'getTokens', 'getCurrentUser',
  ]);
  for (const name of Object.keys(korvane)) {
    assert.equal(typeof korvane[name], 'function', name);
    assert.equal(korvane[name].name, '', name);
  }
});
