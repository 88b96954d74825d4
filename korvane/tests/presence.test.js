'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, callsDuring } = require('./support.js');

const { korvane, sdk } = load();

// The activity the SDK was sent, as its log line shows it.
function sent(options) {
  const calls = callsDuring(sdk, () => assert.equal(korvane.updateRichPresence(options), undefined));
  const update = calls.filter((call) => call.startsWith('Discord_Client_UpdateRichPresence '));
  assert.equal(update.length, 1);
  return update[0].slice('Discord_Client_UpdateRichPresence activity='.length);
}

test.before(() => korvane.initClient('42'));

test('an activity carries exactly what the options give', () => {
  const cases = [
    [{}, '{type=0,statusDisplayType=1,platforms=1}'],
    [{ details: 'In the lobby', state: 'Waiting' },
      '{type=0,statusDisplayType=1,platforms=1,details="In the lobby",state="Waiting"}'],
    [{ partyId: 'p' }, '{type=0,statusDisplayType=1,platforms=1,party={id="p",currentSize=0,maxSize=0,privacy=1}}'],
    [{ partyId: '', partySize: 3, partyMax: 2 },
      '{type=0,statusDisplayType=1,platforms=1,party={id="",currentSize=3,maxSize=2,privacy=1}}'],
    [{ partySize: 3, partyMax: 8 }, '{type=0,statusDisplayType=1,platforms=1}'],
    [{ joinUrl: '' }, '{type=0,statusDisplayType=1,platforms=1,buttons=[{label="Play",url=""}]}'],
    [{ joinUrl: 'https://play.example.test/j' },
      '{type=0,statusDisplayType=1,platforms=1,buttons=[{label="Play",url="https://play.example.test/j"}]}'],
    [{ joinSecret: 's-1' }, '{type=0,statusDisplayType=1,platforms=1,secrets={join="s-1"}}'],
    [{ details: 5, state: null, partyId: 7, joinUrl: {}, joinSecret: true }, '{type=0,statusDisplayType=1,platforms=1}'],
    [{ statusDisplayType: 2.7 }, '{type=0,statusDisplayType=2,platforms=1}'],
    [{ statusDisplayType: '2' }, '{type=0,statusDisplayType=1,platforms=1}'],
    [{ statusDisplayType: NaN, partyId: 'p', partySize: -1.9, partyMax: 2 ** 32 + 5 },
      '{type=0,statusDisplayType=0,platforms=1,party={id="p",currentSize=-1,maxSize=5,privacy=1}}'],
    [Object.create({ details: 'inherited' }), '{type=0,statusDisplayType=1,platforms=1,details="inherited"}'],
    [Object.assign([], { state: 'from an array' }), '{type=0,statusDisplayType=1,platforms=1,state="from an array"}'],
    [Object.assign(() => {}, { details: 'from a function' }),
      '{type=0,statusDisplayType=1,platforms=1,details="from a function"}'],
  ];
  for (const [options, activity] of cases) assert.equal(sent(options), activity, JSON.stringify(options));
});

test('the activity is built, sent and released in order', () => {
  const calls = callsDuring(sdk, () => korvane.updateRichPresence(
    { details: 'd', state: 's', statusDisplayType: 2, partyId: 'p', partySize: 1, partyMax: 4, joinUrl: 'u', joinSecret: 'j' }));
  assert.deepEqual(calls, [
    'Discord_Activity_Init',
    'Discord_Activity_SetType value=0',
    'Discord_Activity_SetStatusDisplayType value=2',
    'Discord_Activity_SetSupportedPlatforms value=1',
    'Discord_Activity_SetDetails value="d"',
    'Discord_Activity_SetState value="s"',
    'Discord_ActivityParty_Init',
    'Discord_ActivityParty_SetId value="p"',
    'Discord_ActivityParty_SetCurrentSize value=1',
    'Discord_ActivityParty_SetMaxSize value=4',
    'Discord_ActivityParty_SetPrivacy value=1',
    'Discord_Activity_SetParty',
    'Discord_ActivityButton_Init',
    'Discord_ActivityButton_SetLabel value="Play"',
    'Discord_ActivityButton_SetUrl value="u"',
    'Discord_Activity_AddButton',
    'Discord_ActivitySecrets_Init',
    'Discord_ActivitySecrets_SetJoin value="j"',
    'Discord_Activity_SetSecrets',
    'Discord_Client_UpdateRichPresence activity={type=0,statusDisplayType=2,platforms=1,details="d",state="s",' +
      'party={id="p",currentSize=1,maxSize=4,privacy=1},buttons=[{label="Play",url="u"}],secrets={join="j"}}',
    'Discord_ActivitySecrets_Drop',
    'Discord_ActivityButton_Drop',
    'Discord_ActivityParty_Drop',
    'Discord_Activity_Drop',
  ]);
});

test('options that are not an object are refused', () => {
  for (const options of ['text', 5, undefined, null, true]) {
    assert.deepEqual(callsDuring(sdk, () => assert.throws(() => korvane.updateRichPresence(options),
      (error) => error instanceof TypeError && error.message === 'updateRichPresence(options: object) expected')), []);
  }
  assert.throws(() => korvane.updateRichPresence(), TypeError);
});

test('clearing the presence and registering the launch command', () => {
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.clearRichPresence(), undefined)),
    ['Discord_Client_ClearRichPresence']);
  sdk.setLaunchCommandResult(true);
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.registerLaunchCommand('vantrel://join'), true)),
    ['Discord_Client_GetApplicationId', 'Discord_Client_RegisterLaunchCommand applicationId=42 command="vantrel://join"']);
  sdk.setLaunchCommandResult(false);
  assert.equal(korvane.registerLaunchCommand('x'), false);
  assert.deepEqual(callsDuring(sdk, () => assert.equal(korvane.registerLaunchCommand(5), false)), []);
});

test('a join request is handed out once, the latest one winning', () => {
  assert.equal(korvane.consumeActivityJoin(), null);
  sdk.activityJoin('first-secret');
  sdk.activityJoinWithApplication(99n, 'second-secret');
  korvane.runCallbacks();
  assert.equal(korvane.consumeActivityJoin(), 'second-secret');
  assert.equal(korvane.consumeActivityJoin(), null);
  sdk.activityJoin('third');
  korvane.runCallbacks();
  assert.equal(korvane.consumeActivityJoin(), 'third');
});
