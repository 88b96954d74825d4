'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScenario } = require('./support.js');

test('a whole session writes exactly its lines on standard output', () => {
  const run = runScenario(`
    korvane.initClient('42');
    sdk.setAuthorize(true, 'code', 'http://127.0.0.1/cb');
    sdk.setToken(true, 'access-token-value', 'refresh-token-value', 60, 'openid sdk.social_layer_presence guilds.join');
    korvane.authorize();
    korvane.runCallbacks();
    korvane.runCallbacks();
    korvane.runCallbacks();
    sdk.statusChanged(3, 0, 0);
    korvane.runCallbacks();
    sdk.log('connected to the gateway', 2);
    sdk.log(Buffer.from('before\\0after'), 4);
    sdk.log('odd severity', 7);
    sdk.log('quiet', 1);
    korvane.runCallbacks();
    korvane.updateRichPresence({ details: 'd' });
    sdk.setPresence(false, 5, 'nope');
    korvane.updateRichPresence({ joinSecret: 'presence-secret' });
    korvane.runCallbacks();
    sdk.activityJoin('join-secret-one');
    sdk.activityJoinWithApplication(7n, 'join-secret-two');
    korvane.runCallbacks();
    sdk.statusChanged(1, 2, -3);
    korvane.runCallbacks();
    process.stdout.write('consumed ' + korvane.consumeActivityJoin() + '\\n');
  `);
  assert.equal(run.stderr, '');
  assert.equal(run.status, 0);
  assert.deepEqual(run.stdout.split('\n'), [
    '[korvane] token granted scopes: openid sdk.social_layer_presence guilds.join',
    '[korvane] status=3 error=0 errorDetail=0',
    '[discord-sdk][INFO] connected to the gateway',
    '[discord-sdk][ERROR] before',
    '[discord-sdk][?] odd severity',
    '[discord-sdk][VERBOSE] quiet',
    '[korvane] UpdateRichPresence OK (backend accepted it)',
    '[korvane] UpdateRichPresence FAILED code=5 msg=nope',
    '[korvane] ActivityJoin secret=[redacted]',
    '[korvane] ActivityJoinWithApplication secret=[redacted]',
    '[korvane] status=1 error=2 errorDetail=-3',
    'consumed join-secret-two',
    '',
  ]);
  // No secret or token reaches standard output, and no SDK text is read past its end.
  for (const secret of ['join-secret-one', 'presence-secret', 'access-token-value', 'refresh-token-value', 'past its']) {
    assert.ok(!run.stdout.replace('consumed join-secret-two', '').includes(secret), secret);
  }
});

test('a process that only loads the addon writes nothing', () => {
  const run = runScenario('korvane.getStatus(); korvane.runCallbacks();');
  assert.deepEqual(run, { status: 0, stdout: '', stderr: '' });
});
