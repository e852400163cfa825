'use strict';
// An application's start and its check for an update through the finisher-kit package,
// whole: `node app.js [URL]` in plain Node, or an Electron application's main process.
// URL is the address of the folder that a release signed with `finisher-release` was
// published to (`finisher-release publish`, then `sign`), ending in '/': the application's
// download site. keys.pem beside the program holds the key that signs the releases.
const fs = require('fs');
const os = require('os');
const path = require('path');
const kit = require('finisher-kit');

const VERSION = '1.0.0';
// A packaged Electron application is its own executable; plain Node (and `electron .`)
// runs this script under a runtime, which is started again with the script's path.
const packaged = Boolean(process.versions.electron) && !process.defaultApp;
const directory = packaged ? path.dirname(process.execPath) : __dirname;
const program = process.execPath;
const restart = packaged ? [] : [process.argv[1]];

async function update(url) {
  const release = await kit.fetchRelease(url, path.join(directory, 'keys.pem'));
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'app-update-'));
  try {
    if (!release.wanted(directory, VERSION)) return;  // not newer, failed here, or waiting
    await release.download(directory, downloads);  // only what the directory lacks, resumed where cut
    const u = kit.begin(directory);
    try {
      u.stageRelease(release, downloads, VERSION);
      u.setVersion(release.version());
      u.setRestartArguments(restart);
      u.placeFinisher();
      u.commit();
      u.startFinisher(program);  // save the user's work first: the finisher ends this process
    } finally {
      u.end();
    }
    process.exit(0);
  } finally {
    release.close();
    fs.rmSync(downloads, { recursive: true, force: true });
  }
}

async function start() {
  try {
    const outcome = kit.startup(directory, program);
    if (outcome === kit.outcomes.IN_PROGRESS) process.exit(0);  // a finisher works, and starts us again
    if (outcome === kit.outcomes.APPLIED) kit.confirm(directory);  // once this build has shown it works
    const url = process.argv[packaged ? 1 : 2];
    if (url) await update(url);
  } catch (error) {
    if (!(error instanceof kit.KitError)) throw error;
    console.error(`update: ${error.message}`);  // the application goes on; the next start tries again
  }
}

start();
