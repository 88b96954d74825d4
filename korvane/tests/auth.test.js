'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, callsDuring } = require('./support.js');

const { korvane, sdk } = load();

const phase = () => korvane.getAuthStatus().phase;
const authError = () => korvane.getAuthStatus().error;
// The SDK calls of one runCallbacks, without the run itself and the result queries.
const step = () => callsDuring(sdk, () => korvane.runCallbacks())
  .filter((call) => call !== 'Discord_RunCallbacks' && call !== 'Discord_ClientResult_Successful');

test.before(() => {
  korvane.initClient('42');
  sdk.setDefaultScopes('openid sdk.social_layer_presence');
});

test('authorize runs the whole chain to ready', () => {
  sdk.setAuthorize(true, 'the-code', 'http://127.0.0.1:5173/callback');
  sdk.setToken(true, 'access-1', 'refresh-1', 600, 'openid sdk.social_layer_presence guilds.join', 2);
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.authorize(), undefined)), [
    'Discord_Client_CreateAuthorizationCodeVerifier verifier="verifier-1"',
    'Discord_AuthorizationCodeChallenge_Init',
    'Discord_AuthorizationCodeVerifier_Challenge verifier="verifier-1"',
    'Discord_Client_GetDefaultPresenceScopes',
    'Discord_AuthorizationArgs_Init',
    'Discord_Client_GetApplicationId',
    'Discord_AuthorizationArgs_SetClientId value=42',
    'Discord_AuthorizationArgs_SetScopes value="openid sdk.social_layer_presence guilds.join"',
    'Discord_AuthorizationArgs_SetCodeChallenge challenge="challenge-1"',
    'Discord_Client_Authorize clientId=42 scopes="openid sdk.social_layer_presence guilds.join" codeChallenge="challenge-1"',
    'Discord_AuthorizationArgs_Drop',
    'Discord_AuthorizationCodeChallenge_Drop',
  ]);
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'authorizing', error: '' });

  assert.deepEqual(step(), [
    'Discord_AuthorizationCodeVerifier_Verifier verifier="verifier-1"',
    'Discord_Client_GetApplicationId',
    'Discord_Client_GetToken applicationId=42 code="the-code" codeVerifier="verifier-1" redirectUri="http://127.0.0.1:5173/callback"',
  ]);
  assert.equal(phase(), 'exchanging');

  const before = Math.floor(Date.now() / 1000);
  assert.deepEqual(step(), ['Discord_Client_UpdateToken tokenType=1 token="access-1"']);
  const after = Math.floor(Date.now() / 1000);
  assert.equal(phase(), 'updating_token');
  const tokens = korvane.getTokens();
  assert.deepEqual(Object.keys(tokens), ['accessToken', 'refreshToken', 'expiresAt']);
  assert.equal(tokens.accessToken, 'access-1');
  assert.equal(tokens.refreshToken, 'refresh-1');
  assert.ok(tokens.expiresAt >= before + 600 && tokens.expiresAt <= after + 600, String(tokens.expiresAt));

  assert.deepEqual(step(), ['Discord_Client_Connect']);
  assert.equal(phase(), 'connecting');
  sdk.statusChanged(3, 0, 0);
  korvane.runCallbacks();
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'ready', error: '' });

  korvane.disconnect();
  assert.equal(phase(), 'ready');
});

test('each failing step ends in error with its text and keeps the tokens', () => {
  const kept = korvane.getTokens();

  sdk.setAuthorize(false, '', '');
  korvane.authorize();
  korvane.runCallbacks();
  assert.deepEqual(korvane.getAuthStatus(),
    { phase: 'error', error: 'Authorize failed (user declined or browser flow failed)' });

  sdk.setAuthorize(true, 'c2', 'r2');
  sdk.setToken(false, 'x', 'y', 5, 's');
  korvane.authorize();
  assert.equal(authError(), '');
  korvane.runCallbacks();
  korvane.runCallbacks();
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'error', error: 'GetToken failed' });
  assert.deepEqual(korvane.getTokens(), kept);

  // A refresh empties the error at once and sends the given token, not the kept one.
  sdk.setToken(true, 'access-2', 'refresh-2', -30, 's');
  assert.deepEqual(callsDuring(sdk, () => korvane.refreshToken('r')),
    ['Discord_Client_GetApplicationId', 'Discord_Client_RefreshToken applicationId=42 refreshToken="r"']);
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'refreshing', error: '' });
  sdk.setUpdateToken(false);
  korvane.runCallbacks();
  assert.equal(phase(), 'updating_token');
  assert.ok(korvane.getTokens().expiresAt < Date.now() / 1000, 'a negative lifetime lies in the past');
  korvane.runCallbacks();
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'error', error: 'UpdateToken failed' });

  // A status change with ready ends any phase; other statuses leave it.
  sdk.statusChanged(1, 7, 8);
  korvane.runCallbacks();
  assert.equal(phase(), 'error');
  assert.deepEqual(korvane.getLastError(), { error: 7, errorDetail: 8 });
  sdk.statusChanged(3, 0, 0);
  korvane.runCallbacks();
  assert.equal(phase(), 'ready');
  sdk.setUpdateToken(true);
});

test('a ready status ends a refresh that is still waiting for its answer', () => {
  sdk.holdAnswers(true);
  korvane.refreshToken('refresh-1');
  sdk.statusChanged(3, 0, 0);
  korvane.runCallbacks();
  assert.deepEqual(korvane.getAuthStatus(), { phase: 'ready', error: '' });
  sdk.holdAnswers(false);
  korvane.runCallbacks();
  korvane.runCallbacks();
  assert.equal(phase(), 'connecting');
});

test('a refresh ends with connecting again, then ready', () => {
  sdk.setToken(true, 'access-3', 'refresh-3', 60, 's');
  korvane.refreshToken('refresh-2');
  assert.equal(phase(), 'refreshing');
  korvane.runCallbacks();
  korvane.runCallbacks();
  assert.equal(phase(), 'connecting');
  assert.equal(korvane.getTokens().accessToken, 'access-3');
  sdk.statusChanged(3, 0, 0);
  korvane.runCallbacks();
  assert.equal(phase(), 'ready');
});

test('restoreToken hands the given tokens to the client', () => {
  const previous = korvane.getTokens();
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.restoreToken('a', undefined, 12.9), undefined)),
    ['Discord_Client_UpdateToken tokenType=1 token="a"']);
  assert.deepEqual(korvane.getTokens(), { accessToken: 'a', refreshToken: previous.refreshToken, expiresAt: 12 });
  assert.equal(phase(), 'updating_token');
  korvane.restoreToken('b', 'rb', -12.9);
  assert.deepEqual(korvane.getTokens(), { accessToken: 'b', refreshToken: 'rb', expiresAt: -12 });
  for (const odd of ['13', NaN, Infinity, -Infinity, 1e300]) {
    korvane.restoreToken('c', 7, odd);
    assert.deepEqual(korvane.getTokens(), { accessToken: 'c', refreshToken: 'rb', expiresAt: -12 }, String(odd));
  }
  // Not a string: nothing at all.
  assert.deepEqual(callsDuring(sdk, () => { korvane.restoreToken(5); korvane.refreshToken({}); }), []);
  assert.equal(korvane.getTokens().accessToken, 'c');

  // The error of an earlier failure stays while the restored chain runs.
  sdk.setAuthorize(false, '', '');
  korvane.authorize();
  korvane.runCallbacks();
  korvane.restoreToken('d');
  assert.deepEqual(korvane.getAuthStatus(),
    { phase: 'updating_token', error: 'Authorize failed (user declined or browser flow failed)' });
  korvane.runCallbacks();
  assert.equal(phase(), 'connecting');
});

test('the exchange uses the verifier of the latest authorize', () => {
  sdk.setAuthorize(true, 'c', 'r');
  korvane.authorize();
  korvane.authorize();
  const calls = step();
  const exchanges = calls.filter((call) => call.startsWith('Discord_Client_GetToken'));
  assert.equal(exchanges.length, 2);
  for (const exchange of exchanges) assert.match(exchange, /codeVerifier="verifier-\d+"/);
  const verifiers = exchanges.map((exchange) => exchange.match(/codeVerifier="(verifier-\d+)"/)[1]);
  assert.equal(verifiers[0], verifiers[1]);
  assert.notEqual(verifiers[0], 'verifier-1');
});

test('connect moves to connecting without touching the error', () => {
  sdk.setAuthorize(false, '', '');
  korvane.authorize();
  korvane.runCallbacks();
  assert.deepEqual(callsDuring(sdk, () => korvane.connect()), ['Discord_Client_Connect']);
  assert.deepEqual(korvane.getAuthStatus(),
    { phase: 'connecting', error: 'Authorize failed (user declined or browser flow failed)' });
});
