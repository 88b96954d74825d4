'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { nodrelle, addonPath } = require('./support.js');

test('the library exports its registration alone and defines thirteen functions in order', () => {
  const exported = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
    .trim().split('\n').map((line) => line.split(' ').pop());
  assert.deepEqual(exported, ['napi_register_module_v1']);
  assert.deepEqual(Object.keys(nodrelle), [
    'left', 'joined', 'isReady', 'lanBind', 'stripAnsi', 'maxPlayers', 'coreVersion', 'coreBuildId',
    'lanAnnounce', 'bedrockVersion', 'bundleEvaluate', 'coreAbiVersion', 'bundleDigestMatches',
  ]);
  for (const name of Object.keys(nodrelle)) assert.equal(nodrelle[name].name, name);
});

test('the core identity', () => {
  assert.equal(nodrelle.coreAbiVersion(), 1);
  assert.equal(nodrelle.coreVersion(), '0.1.0');
  assert.match(nodrelle.coreBuildId(), /^[0-9a-f]{40}$/);
});

test('console readers', () => {
  const left = '[12:00:00] [Server thread/INFO]: Steve left the game';
  assert.equal(nodrelle.left(left), 'Steve');
  assert.equal(nodrelle.joined(left), null);
  assert.equal(nodrelle.joined('[12:00:00] [Server thread/INFO]: Alex joined the game'), 'Alex');
  assert.equal(nodrelle.left('[12:00:00] [Server thread/INFO]: nothing here'), null);
  assert.equal(nodrelle.joined('[12:00:00] [Server thread/INFO]: nothing here'), null);
  assert.equal(nodrelle.joined('[12:00:00] [Server thread/INFO]: Alex[/127.0.0.1:5123] logged in with entity id 7 at (1, 2, 3)'), 'Alex');

  const done = '[12:00:00] [Server thread/INFO]: Done (1.2s)! For help, type "help"';
  assert.equal(nodrelle.isReady(done), true);
  assert.equal(nodrelle.isReady(done.slice(0, done.indexOf(')') + 1)), false);
  assert.equal(nodrelle.stripAnsi('\u001b[32mgreen\u001b[0m \u00a7ared'), 'green red');

  assert.equal(nodrelle.maxPlayers('max-players=20'), 20);
  assert.equal(nodrelle.maxPlayers('[INFO] MaxPlayers: 8'), 8);
  assert.equal(nodrelle.maxPlayers('max-players=99999999999'), null);
  assert.equal(nodrelle.maxPlayers('max-players='), null);
  assert.equal(nodrelle.maxPlayers('max-players=4294967295'), 4294967295);
  // A long line and characters outside ASCII come through whole.
  const long = 'é'.repeat(40000) + ' joined the game';
  assert.equal(nodrelle.stripAnsi(long), long);
});

test('local-network texts', () => {
  assert.equal(nodrelle.lanBind(false, 25565), '{"address":"127.0.0.1"}');
  assert.deepEqual(JSON.parse(nodrelle.lanBind(true, 25565)), {
    address: '0.0.0.0',
    line: '[Vantrel] Local network exposure is on \u2014 binding 0.0.0.0:25565 so other devices on your ' +
      "network can connect, and announcing the server to Minecraft's local-network list.",
  });
  assert.ok(nodrelle.lanBind(true, 1).startsWith('{"address":"0.0.0.0","line":'));
  assert.equal(nodrelle.lanBind(false, 1.5), '{"address":"127.0.0.1"}');
  assert.equal(nodrelle.lanAnnounce('', 25565),
    '{"payload":"[MOTD]A Minecraft Server[/MOTD][AD]25565[/AD]","group":"224.0.2.60","port":4445,"intervalMs":1500}');
  assert.equal(JSON.parse(nodrelle.lanAnnounce('My "quoted"\nserver', 7)).payload,
    '[MOTD]My "quoted" server[/MOTD][AD]7[/AD]');
});

test('the Bedrock version', () => {
  const marker = 'Starting Minecraft: BE server version ';
  assert.equal(nodrelle.bedrockVersion(marker + '1.21.50.07'), '1.21.50.07');
  assert.equal(nodrelle.bedrockVersion('[2024-01-01 12:00:00:000 INFO] ' + marker + '1.21.50.07 '), '1.21.50.07');
  assert.equal(nodrelle.bedrockVersion(marker + '   '), null);
  assert.equal(nodrelle.bedrockVersion('no version here'), null);
  assert.equal(nodrelle.bedrockVersion(marker + '1.21\u001b[0m.50'), null);
});

test('digest texts', () => {
  assert.equal(nodrelle.bundleDigestMatches(' ABCDEF ', 'abcdef'), true);
  assert.equal(nodrelle.bundleDigestMatches('abcdeg', 'abcdeg'), false);
  assert.equal(nodrelle.bundleDigestMatches('abcdef', 'abcde'), false);
  assert.equal(nodrelle.bundleDigestMatches('abcdef', 'abcdee'), false);
  // Nothing read on both sides verifies nothing.
  assert.equal(nodrelle.bundleDigestMatches('', ''), false);
  assert.equal(nodrelle.bundleDigestMatches('  ', ' '), false);
});
