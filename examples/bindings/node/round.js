#!/usr/bin/env node
'use strict';
// One update round through the finisher-kit package, as an application makes it; each
// step is logged to round.log beside the program.
//
//   round.js --program PROGRAM [--update FINISHER SITE DOWNLOADS]
//
// PROGRAM is the file the finisher starts again (a launcher beside the application's
// files, as an Electron application's executable is); FINISHER "-" is the package's own.
// SITE is the download site, an address ending in "/": the release published and signed
// in its folder "stable/", the same list signed by a key not trusted in "forged/",
// nothing in "none/"; keys.pem beside the program holds the trusted key. DOWNLOADS is
// the folder the files are downloaded into. Node hosts this script, so the finisher does
// not end it: it exits right after handing over.
const fs = require('fs');
const path = require('path');
const kit = require('finisher-kit');

const [, , flag, program, ...rest] = process.argv;
if (flag !== '--program' || !program) {
  console.error('usage: round.js --program PROGRAM [--update FINISHER SITE DOWNLOADS [RUNNING]]');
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

// Awaits `step`; a refusal is logged with its code and text, as a caller handles one.
async function refusedAsync(call, step) {
  try {
    await step();
    log(`not refused ${call}`);
  } catch (error) {
    if (!(error instanceof kit.KitError)) throw error;
    log(`refused ${error.call} ${error.code} ${error.text}`);
  }
}

async function update(finisher, site, downloads, running = '1.0.0') {  // running: this build's version
  // The check: a release that a trusted key signed, and what of it this directory needs.
  const keys = path.join(directory, 'keys.pem');
  await refusedAsync('fk_release_fetch', () => kit.fetchRelease(`${site}none/`, keys));  // nothing published
  await refusedAsync('fk_release_fetch', () => kit.fetchRelease(`${site}forged/`, keys));
  const release = await kit.fetchRelease(`${site}stable/`, keys);
  log(`release ${release.version()}`);
  log(`wanted ${release.wanted(directory, running) ? 1 : 0}`);  // newer, not failed, not waiting
  log(`needed ${release.needed(directory).join('|')}`);
  log(`download size ${release.downloadSize(directory)}`);
  let fetched = null;
  await release.download(directory, downloads, (done, total) => { fetched = [done, total]; });
  log(`downloaded ${fetched[0]} ${fetched[1]}`);

  refused('fk_begin', () => kit.begin('relative'));
  const u = kit.begin(directory);
  try {
    refused('fk_begin', () => kit.begin(directory));
    const inApp = (name) => path.join(directory, name);
    refused('fk_stage_memory', () => u.stageMemory(inApp('~finished.file'), Buffer.from([0])));
    const wrong = '0'.repeat(64);  // another SHA-256
    const downloaded = path.join(downloads, 'asset.bin');
    refused('fk_stage_file_checked', () => u.stageFileChecked(inApp('asset.bin'), downloaded, wrong));
    refused('fk_stage_release', () => u.stageRelease(release, downloads, release.version()));  // not newer than itself

    let told = null;
    u.setProgress((done, total) => { told = [done, total]; });
    u.stageMemory(inApp('данные.txt'), 'new');
    log(`progress ${told[0]} ${told[1]}`);
    u.stageRelease(release, downloads, running);
    u.setVersion(release.version());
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

async function main() {
  const outcome = kit.startup(directory, path.resolve(program));  // recovered where interrupted
  log(`outcome ${outcome}`);
  if (outcome === kit.outcomes.IN_PROGRESS) return;  // a finisher works, and starts us again
  if (outcome === kit.outcomes.APPLIED) {
    log(`arguments ${rest.join('|')}`);
    log(`version to skip ${kit.failedVersion(directory) || 'none'}`);
    kit.confirm(directory);
    log(`confirmed ${kit.codes.OK} ${kit.outcome(directory).outcome}`);
  } else if ((rest.length === 4 || rest.length === 5) && rest[0] === '--update') {
    await update(...rest.slice(1));
  }
}

main().catch((error) => {
  log(`failed ${error.call || ''} ${error.code ?? ''} ${error.message}`);
  process.exitCode = 1;
});
