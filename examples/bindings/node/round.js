#!/usr/bin/env node
'use strict';
// One update round through the finisher-kit package, as an application makes it; each
// step is logged to round.log beside the program.
//
//   round.js --program PROGRAM [--update FINISHER SERVER]
//
// PROGRAM is the file the finisher starts again (a launcher beside the application's
// files, as an Electron application's executable is); FINISHER "-" is the package's own.
// SERVER stands for the download site: the signed release (release.list, release.sig,
// and forged.sig by a key not trusted) and its files in SERVER/files; keys.pem beside
// the program holds the trusted key. Node hosts this script, so the finisher does not
// end it: it exits right after handing over.
const fs = require('fs');
const path = require('path');
const kit = require('finisher-kit');

const [, , flag, program, ...rest] = process.argv;
if (flag !== '--program' || !program) {
  console.error('usage: round.js --program PROGRAM [--update FINISHER SERVER]');
  process.exit(2);
}
const directory = path.dirname(path.resolve(program));

function log(line) {
  fs.appendFileSync(path.join(directory, 'round.log'), line + '\n');
}

// Runs `step`; a refusal is logged with its code and text, as a caller handles one.
function refused(call, step) {
  try {
    step();
    log(`not refused ${call}`);
  } catch (error) {
    if (!(error instanceof kit.KitError)) throw error;
    log(`refused ${error.call} ${error.code} ${error.text}`);
  }
}

function update(finisher, server) {
  // The check: a release that a trusted key signed, and what of it this directory needs.
  const inServer = (name) => path.join(server, name);
  const keys = path.join(directory, 'keys.pem');
  refused('fk_release_open', () => kit.openRelease(inServer('release.list'), inServer('forged.sig'), keys));
  const release = kit.openRelease(inServer('release.list'), inServer('release.sig'), keys);
  log(`release ${release.version()}`);
  log(`wanted ${release.wanted(directory, '1.0.0') ? 1 : 0}`);  // newer, not failed, not waiting
  const needed = release.needed(directory);
  log(`needed ${needed.join('|')}`);
  const downloads = inServer('downloads');
  for (const name of needed) fs.copyFileSync(path.join(server, 'files', name), path.join(downloads, name));

  refused('fk_begin', () => kit.begin('relative'));
  const u = kit.begin(directory);
  try {
    refused('fk_begin', () => kit.begin(directory));
    const inApp = (name) => path.join(directory, name);
    refused('fk_stage_memory', () => u.stageMemory(inApp('~finished.file'), Buffer.from([0])));
    const wrong = '0'.repeat(64);  // another SHA-256
    refused('fk_stage_file_checked', () => u.stageFileChecked(inApp('asset.bin'), inServer('files/asset.bin'), wrong));
    refused('fk_stage_release', () => u.stageRelease(release, downloads, '2.0.0'));  // not newer than installed

    let told = null;
    u.setProgress((done, total) => { told = [done, total]; });
    u.stageMemory(inApp('данные.txt'), 'new');
    log(`progress ${told[0]} ${told[1]}`);
    u.stageRelease(release, downloads, '1.0.0');
    u.setVersion('2.0.0');
    u.setProbation(3);
    u.setDisplayName('Раунд');
    u.setRestartArguments(['--updated', 'с пробелом']);
    u.placeFinisher(finisher === '-' ? kit.finisherPath() : finisher);
    u.commit();
    log('starting the finisher');
    u.startFinisher(path.resolve(program), process.pid);
  } finally {
    u.end();
    release.close();
  }
}

function main() {
  const outcome = kit.startup(directory, path.resolve(program));  // recovered where interrupted
  log(`outcome ${outcome}`);
  if (outcome === kit.outcomes.IN_PROGRESS) return;  // a finisher works, and starts us again
  if (outcome === kit.outcomes.APPLIED) {
    log(`arguments ${rest.join('|')}`);
    log(`version to skip ${kit.failedVersion(directory) || 'none'}`);
    kit.confirm(directory);
    log(`confirmed ${kit.codes.OK} ${kit.outcome(directory).outcome}`);
  } else if (rest.length === 3 && rest[0] === '--update') {
    update(rest[1], rest[2]);
  }
}

try {
  main();
} catch (error) {
  log(`failed ${error.call || ''} ${error.code ?? ''} ${error.message}`);
  process.exitCode = 1;
}
