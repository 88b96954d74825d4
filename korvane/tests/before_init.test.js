'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, callsDuring } = require('./support.js');

const { korvane, sdk } = load();

test('before initClient the answers come from the state alone', () => {
  const calls = callsDuring(sdk, () => {
    assert.equal(korvane.getStatus(), -1);
    assert.deepEqual(korvane.getLastError(), { error: -1, errorDetail: -1 });
    assert.deepEqual(korvane.getAuthStatus(), { phase: 'idle', error: '' });
    assert.equal(korvane.getTokens(), null);
    assert.equal(korvane.getCurrentUser(), null);
    assert.equal(korvane.consumeActivityJoin(), null);
    assert.equal(korvane.registerLaunchCommand('x'), false);
    assert.equal(korvane.connect(), undefined);
    assert.equal(korvane.disconnect(), undefined);
    assert.equal(korvane.clearRichPresence(), undefined);
    assert.equal(korvane.restoreToken('a', 'r', 5), undefined);
    assert.equal(korvane.refreshToken('r'), undefined);
    assert.deepEqual(korvane.getAuthStatus(), { phase: 'idle', error: '' });
    assert.equal(korvane.getTokens(), null);
  });
  assert.deepEqual(calls, []);
});

test('runCallbacks reaches the SDK even before initClient', () => {
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.runCallbacks(), undefined)),
    ['Discord_RunCallbacks']);
});

test('sign-in and presence need the client first; a bad application id makes none', () => {
  const calls = callsDuring(sdk, () => {
    for (const call of [() => korvane.authorize(), () => korvane.updateRichPresence({})]) {
      assert.throws(call, (error) => error.constructor === Error && error.message === 'initClient() must be called first');
    }
    for (const call of [() => korvane.initClient(), () => korvane.initClient(123)]) {
      assert.throws(call, (error) => error instanceof TypeError && error.message === 'initClient(appId: string) expected');
    }
    assert.equal(korvane.getStatus(), -1);
  });
  assert.deepEqual(calls, []);
});
