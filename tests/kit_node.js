'use strict';
// The npm package's own work over the kit, from a project that installed it: the
// platform it picks, errors as KitError with the kit's code and text, progress and its
// cancel, data staged from a view into a larger buffer, a download without a hash, the
// finisher's work and the outcome, and a list of names longer than the first buffer; and
// the fetch and the download, off the event loop's thread, from a server on the loopback
// address: the loop goes on meanwhile, a cancel keeps the parts, a refusal has its text.
//
//   node kit_node.js TOOL SERVER   (TOOL: the release tool, finisher-release; SERVER:
//                                  tests/support/http_server.py)
const assert = require('assert');
const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const kit = require('finisher-kit');

const checks = [];
function check(what, test) {
  try {
    test();
    checks.push(true);
  } catch (error) {
    checks.push(false);
    console.log(`failed: ${what}: ${error.message.split('\n').slice(0, 8).join('\n').slice(0, 600)}`);
  }
}
async function checkAsync(what, test) {
  try {
    await test();
    checks.push(true);
  } catch (error) {
    checks.push(false);
    console.log(`failed: ${what}: ${String(error.message).split('\n').slice(0, 8).join('\n').slice(0, 600)}`);
  }
}
function refusal(step, call, code) {  // the KitError a refused call throws
  assert.throws(step, (error) => error instanceof kit.KitError && error.call === call && error.code === code &&
                                  error.text.length > 0 && error.message.includes(error.text));
}

check('the platform picked', () => {
  for (const [platform, arch, expected] of [
    ['linux', 'x64', 'linux-x64'], ['win32', 'ia32', 'win32-ia32'], ['win32', 'x64', 'win32-x64'],
    ['win32', 'arm64', null], ['linux', 'ia32', null], ['darwin', 'x64', null],
  ]) {
    if (expected) assert.strictEqual(kit.nativePlatform(platform, arch), expected);
    else assert.throws(() => kit.nativePlatform(platform, arch), /no native library/);
  }
  assert.ok(fs.statSync(kit.finisherPath()).mode & 0o100, 'the finisher is runnable');
  assert.ok(fs.existsSync(kit.libraryPath()));
});

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'finisher-node-'));
const directory = path.join(work, 'Приложение');
fs.mkdirSync(directory);
const inApp = (name) => path.join(directory, name);
fs.writeFileSync(inApp('данные.txt'), 'old');

const update = kit.begin(directory);
check('refusals', () => {
  refusal(() => kit.begin('relative'), 'fk_begin', kit.codes.BAD_ARGUMENT);
  refusal(() => kit.begin(directory), 'fk_begin', kit.codes.BUSY);
  refusal(() => update.stageMemory(path.join(work, 'outside'), 'x'), 'fk_stage_memory', kit.codes.BAD_ARGUMENT);
  refusal(() => update.stageFileChecked(inApp('a'), __filename, '0'.repeat(64)), 'fk_stage_file_checked',
          kit.codes.MISMATCH);
});
check('progress, its cancel, and data from a view', () => {
  const told = [];
  update.setProgress((done, total) => { told.push([done, total]); });
  const whole = Buffer.from('xxnewxx');
  update.stageMemory(inApp('данные.txt'), whole.subarray(2, 5));  // the view alone
  assert.deepStrictEqual(told[told.length - 1], [3, 3]);
  update.setProgress(() => true);
  refusal(() => update.stageMemory(inApp('c'), 'c'), 'fk_stage_memory', kit.codes.CANCELLED);
  update.setProgress(null);
  update.stageMemory(inApp('typed.bin'), new Uint16Array([0x6968]));  // "hi", little-endian
});
check('a download without a hash, taken over', () => {
  const download = path.join(work, 'asset.part');
  fs.writeFileSync(download, 'asset');
  update.stageDownload(inApp('asset.bin'), download);
  assert.ok(!fs.existsSync(download));
});
check('no restart arguments, a version, commit', () => {
  update.setRestartArguments([]);
  update.setVersion('1.2.3');
  refusal(() => update.setVersion('1.2-beta'), 'fk_set_version', kit.codes.BAD_ARGUMENT);
  update.commit();
  update.end();
  update.end();  // a second end is nothing
});
check('the outcome before and after the finisher', () => {
  assert.strictEqual(kit.outcome(directory).outcome, kit.outcomes.INTERRUPTED);
  const placed = inApp('finisher');
  fs.copyFileSync(kit.finisherPath(), placed);
  fs.chmodSync(placed, 0o755);
  execFileSync(placed, ['none', '999999999'], { cwd: work });  // no program to end or start
  assert.deepStrictEqual(kit.outcome(directory), { outcome: kit.outcomes.APPLIED, names: [] });
  assert.strictEqual(fs.readFileSync(inApp('данные.txt'), 'utf8'), 'new');
  assert.strictEqual(fs.readFileSync(inApp('typed.bin'), 'utf8'), 'hi');
  assert.ok(kit.reasons(directory).length > 0, 'the finisher says what it did');
  assert.strictEqual(kit.failedVersion(directory), '');
  assert.strictEqual(kit.needsElevation(directory), false);
  assert.strictEqual(kit.elevationNeed(directory), 0);
  // Made one to elevate for: a consent where an elevation command is there, none else.
  process.env.FINISHER_TEST_UNWRITABLE = directory;
  for (const [command, need] of [['env', 1], ['/nonexistent/elevate', 2]]) {
    process.env.FINISHER_ELEVATE = command;
    assert.strictEqual(kit.elevationNeed(directory), need, command);
    assert.strictEqual(kit.needsElevation(directory), true, command);
  }
  delete process.env.FINISHER_TEST_UNWRITABLE;
  delete process.env.FINISHER_ELEVATE;
  assert.strictEqual(kit.startup(directory, 'none'), kit.outcomes.APPLIED);
  kit.confirm(directory);
  kit.forget(directory);
  assert.strictEqual(kit.outcome(directory).outcome, kit.outcomes.NONE);
  assert.strictEqual(kit.startup(directory, 'none'), kit.outcomes.NONE);
});

check('a release: a forged signature, and more names than the first buffer holds', () => {
  const tool = path.resolve(process.argv[2]);
  const server = path.join(work, 'server');
  const files = path.join(server, 'files');
  fs.mkdirSync(files, { recursive: true });
  const names = [];
  for (let i = 0; i < 120; i++) {  // about 70 bytes of UTF-8 a name: twice the 4096 of the first call
    const name = `файл-с-длинным-именем-${String(i).padStart(3, '0')}.txt`;
    fs.writeFileSync(path.join(files, name), crypto.randomBytes(16));
    names.push(name);
  }
  const run = (...args) => execFileSync(tool, args, { cwd: server, stdio: 'ignore' });
  run('keygen', 'key.pem', 'public.pem');
  run('keygen', 'other.pem', 'other.pub');
  run('make', 'files', '2.0.0', 'release.list');
  run('sign', 'key.pem', 'release.list', 'release.sig');
  run('sign', 'other.pem', 'release.list', 'forged.sig');
  const open = (signature) => kit.openRelease(path.join(server, 'release.list'), path.join(server, signature),
                                              path.join(server, 'public.pem'));
  refusal(() => open('forged.sig'), 'fk_release_open', kit.codes.BAD_SIGNATURE);
  const release = open('release.sig');
  assert.strictEqual(release.version(), '2.0.0');
  assert.deepStrictEqual(release.needed(directory).sort(), names.sort());
  assert.strictEqual(release.wanted(directory, '1.0.0'), true);
  assert.strictEqual(release.wanted(directory, '2.0.0'), false, 'not newer');
  assert.strictEqual(release.wanted(directory, null), true, 'none installed');
  kit.forgetFailed(directory);
  release.close();
  release.close();
});

// The network's calls, each a promise that settles while the event loop goes on.
async function network() {
  const tool = path.resolve(process.argv[2]);
  const root = path.join(work, 'web'), build = path.join(work, 'build'), downloads = path.join(work, 'downloads');
  fs.mkdirSync(build, { recursive: true });
  const sizes = [300000, 300000, 5];
  sizes.forEach((size, i) => fs.writeFileSync(path.join(build, `part${i}.bin`), crypto.randomBytes(size)));
  const run = (...args) => execFileSync(tool, args, { cwd: work, stdio: 'ignore' });
  run('keygen', 'web.pem', 'web.pub');
  run('publish', 'build', '3.0.0', path.join('web', 'stable'));
  run('sign', 'web.pem', path.join('web', 'stable', 'release.list'), path.join('web', 'stable', 'release.sig'));
  const server = spawn('python3', [path.resolve(process.argv[3]), root], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve) => server.stdout.once('data', (data) => resolve(String(data).trim())));
    const keys = path.join(work, 'web.pub');
    const at = (faults) => `http://127.0.0.1:${port}/${faults}/stable/`;
    const target = path.join(work, 'installed');
    fs.mkdirSync(target);
    await checkAsync('a refused fetch names the address', async () => {
      const none = `http://127.0.0.1:${port}/ok/none/`;  // nothing published there: 404
      await assert.rejects(kit.fetchRelease(none, keys), (error) => error instanceof kit.KitError &&
        error.call === 'fk_release_fetch' && error.code === kit.codes.NETWORK && error.text.includes(none));
    });
    await checkAsync('a cancel keeps the parts, and the event loop runs while it downloads', async () => {
      const release = await kit.fetchRelease(at('rate=200000'), keys);
      assert.strictEqual(release.version(), '3.0.0');
      let ticks = 0;
      const timer = setInterval(() => { ticks += 1; }, 10);
      await assert.rejects(release.download(target, downloads, (done) => done > 0),
                           (error) => error instanceof kit.KitError && error.code === kit.codes.CANCELLED);
      clearInterval(timer);
      assert.ok(ticks >= 5, `the event loop ran ${ticks} times`);
      assert.ok(fs.readdirSync(downloads).some((name) => name.endsWith('.part')), 'a part is kept');
      release.close();
    });
    await checkAsync('a download resumed to the end, its progress told here', async () => {
      const release = await kit.fetchRelease(at('ok'), keys);
      const told = [];
      const downloading = release.download(target, downloads, (done, total) => { told.push([done, total]); });
      release.close();  // closed once the download settles
      await downloading;
      assert.deepStrictEqual(told[told.length - 1], [600005, 600005]);
      sizes.forEach((size, i) => assert.ok(fs.readFileSync(path.join(downloads, `part${i}.bin`))
        .equals(fs.readFileSync(path.join(build, `part${i}.bin`)))));
      assert.strictEqual(release.handle, null);
    });
  } finally {
    server.kill();
  }
}

network().finally(() => {
  fs.rmSync(work, { recursive: true, force: true });
  const failed = checks.filter((ok) => !ok).length;
  console.log(`the npm package over the kit: ${checks.length - failed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
});
