// Shared by the korvane tests: the built addon and the SDK stand-in's controls, loaded in
// this process, and scenarios run in a child node process whose output is read whole.
'use strict';
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const addonDir = process.env.KORVANE_ADDON_DIR;
if (!addonDir) throw new Error('KORVANE_ADDON_DIR must name the folder of the built korvane.node');

const korvanePath = path.join(addonDir, 'korvane.node');
const controlPath = path.join(addonDir, 'fakesdk_control.node');

function load() {
  return { korvane: require(korvanePath), sdk: require(controlPath) };
}

// The SDK calls made while `action` ran.
function callsDuring(sdk, action) {
  sdk.clearCalls();
  action();
  return sdk.calls();
}

// Runs `body` (JavaScript with `korvane` and `sdk` in scope) in a child node process.
function runScenario(body) {
  const script = `const korvane = require(${JSON.stringify(korvanePath)});\n` +
    `const sdk = require(${JSON.stringify(controlPath)});\n${body}\n`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

module.exports = { addonDir, korvanePath, controlPath, load, callsDuring, runScenario };
