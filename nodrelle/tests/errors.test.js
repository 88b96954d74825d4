'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { nodrelle } = require('./support.js');

function thrown(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  assert.fail('nothing was thrown');
}

test('ports above 16 bits', () => {
  for (const port of [70000, -1, 65536]) {
    const error = thrown(() => nodrelle.lanBind(true, port));
    assert.ok(error instanceof Error);
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, 'Failed to convert u32 to u16');
  }
  assert.equal(thrown(() => nodrelle.lanAnnounce('', 65536)).code, 'GenericFailure');
});

test('arguments of the wrong kind are never converted', () => {
  const flag = thrown(() => nodrelle.lanBind('x', 1));
  assert.equal(flag.code, 'BooleanExpected');
  assert.match(flag.message, /boolean/);

  const port = thrown(() => nodrelle.lanBind(true, '1'));
  assert.equal(port.code, 'NumberExpected');
  assert.match(port.message, /String/);
  assert.match(thrown(() => nodrelle.lanAnnounce('m')).message, /Undefined/);
  assert.match(thrown(() => nodrelle.lanAnnounce('m', null)).message, /Null/);

  const cases = [
    [() => nodrelle.left(), /undefined/],
    [() => nodrelle.left(5), /the number 5/],
    [() => nodrelle.left({ a: 1 }), /\{"a":1\}/],
    [() => nodrelle.left(true), /the boolean true/],
    [() => nodrelle.left(function named() {}), /the function named/],
    [() => nodrelle.isReady(null), /null/],
    [() => nodrelle.bundleDigestMatches('a', 7), /the number 7/],
    [() => nodrelle.bundleEvaluate('{}', '00', [1, 2]), /\[1,2\]/],
  ];
  for (const [call, described] of cases) {
    const error = thrown(call);
    assert.equal(error.code, 'StringExpected');
    assert.match(error.message, /string/);
    assert.match(error.message, described);
  }
});

test('an exception raised while describing a value is the one that propagates', () => {
  const loop = {};
  loop.self = loop;
  const error = thrown(() => nodrelle.stripAnsi(loop));
  assert.ok(error instanceof TypeError, String(error));
  assert.match(error.message, /circular/i);

  const explosive = { toJSON() { throw new RangeError('kept'); } };
  const kept = thrown(() => nodrelle.left(explosive));
  assert.ok(kept instanceof RangeError);
  assert.equal(kept.message, 'kept');
});
