'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, callsDuring } = require('./support.js');

const { korvane, sdk } = load();

const clientCallbacks = [
  'Discord_Client_SetStatusChangedCallback userData=null',
  'Discord_Client_SetActivityJoinCallback userData=null',
  'Discord_Client_SetActivityJoinWithApplicationCallback userData=null',
];

test('the first initClient makes the client; later ones set the id and callbacks again', () => {
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.initClient(' 42x'), undefined)), [
    'Discord_Client_Init',
    'Discord_Client_AddLogCallback minSeverity=1 userData=null free=null',
    'Discord_Client_SetApplicationId applicationId=42',
    ...clientCallbacks,
  ]);
  assert.deepEqual(callsDuring(sdk, () => korvane.initClient('abc')), [
    'Discord_Client_SetApplicationId applicationId=0',
    ...clientCallbacks,
  ]);
  assert.equal(korvane.getStatus(), 0);

  // Text is read the way strtoull reads it.
  const ids = [['+7', '7'], ['  -0', '0'], ['99999999999999999999999', '18446744073709551615'],
    ['18446744073709551615', '18446744073709551615'], ['', '0']];
  for (const [text, id] of ids) {
    assert.deepEqual(callsDuring(sdk, () => korvane.initClient(text))[0],
      `Discord_Client_SetApplicationId applicationId=${id}`, text);
  }
  // A refused call changes nothing, even with a client.
  assert.deepEqual(callsDuring(sdk, () => assert.throws(() => korvane.initClient(5), TypeError)), []);
});

test('status changes are recorded and show in getStatus and getLastError', () => {
  sdk.statusChanged(2, 4, 17);
  korvane.runCallbacks();
  assert.equal(korvane.getStatus(), 2);
  assert.deepEqual(korvane.getLastError(), { error: 4, errorDetail: 17 });
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'idle', error: '' });
});

test('the current user id is exact decimal text', () => {
  assert.equal(korvane.getCurrentUser(), null);
  for (const id of ['18446744073709551615', '0', '1234567890123456789']) {
    sdk.setCurrentUser(true, BigInt(id));
    const calls = callsDuring(sdk, () => assert.deepEqual(korvane.getCurrentUser(), { id }));
    assert.deepEqual(calls, ['Discord_Client_GetCurrentUserV2', 'Discord_UserHandle_Id', 'Discord_UserHandle_Drop']);
  }
});
