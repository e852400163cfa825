// Compiled, never run, against the npm package's declarations: every export used as an
// application uses it, and a few misuses that the declarations must refuse.
import * as kit from 'finisher-kit';

export function round(directory: string, server: string): void {
  const release: kit.Release = kit.openRelease(`${server}/release.list`, `${server}/release.sig`, `${directory}/keys.pem`);
  const version: string = release.version();
  const needed: string[] = release.needed(directory);
  const wanted: boolean = release.wanted(directory, null) && release.wanted(directory, '1.0');
  const update: kit.Update = kit.begin(directory);
  try {
    update.setProgress((done: number, total: number) => done > total);
    update.setProgress(null);
    update.stageMemory(`${directory}/a.txt`, 'text');
    update.stageMemory(`${directory}/b.bin`, new Uint8Array([1, 2]));
    update.stageFile(`${directory}/c`, `${server}/c`);
    update.stageFileChecked(`${directory}/c`, `${server}/c`, '0'.repeat(64));
    update.stageDownload(`${directory}/d`, `${server}/d`);
    update.stageRemoval(`${directory}/e`);
    update.stageRelease(release, `${server}/downloads`, version);
    update.setVersion('2.0.0');
    update.setProbation(needed.length);
    update.setDisplayName('Name');
    update.setRestartArguments(['--updated']);
    update.placeFinisher();
    update.placeFinisher(kit.finisherPath());
    update.commit();
    update.startFinisher(process.execPath);
  } catch (error) {
    if (error instanceof kit.KitError && error.code === kit.codes.OLDER) return;
    throw error;
  } finally {
    update.end();
    release.close();
  }
  const { outcome, names }: { outcome: kit.Outcome; names: string[] } = kit.outcome(directory);
  if (outcome === kit.outcomes.APPLIED && names.length === 0) kit.confirm(directory);
  const recovered: kit.Outcome = kit.recover(directory, 'program', 1);
  const reasons: string[] = kit.reasons(directory);
  kit.revert(directory, 'program');
  kit.forget(directory);
  const failed: string = kit.failedVersion(directory) + kit.libraryPath() + kit.nativePlatform();
  const needs: boolean = kit.needsElevation(directory);
  const need: 0 | 1 | 2 = kit.elevationNeed(directory);
  const started: kit.Outcome = kit.startup(directory, 'app');
  kit.forgetFailed(directory);
  void [recovered, reasons, failed, needs, need, started, wanted];

  // @ts-expect-error a process id is a number
  update.startFinisher('program', '1');
  // @ts-expect-error an update is begun by kit.begin
  new kit.Update();
  // @ts-expect-error the codes are read only
  kit.codes.OK = 1;
  // @ts-expect-error an outcome is one of the outcomes
  const wrong: kit.Outcome = 7;
  void wrong;
}

// A release fetched from its folder, its size told, then downloaded, with and without progress.
export async function fetched(directory: string, site: string): Promise<number> {
  const release: kit.Release = await kit.fetchRelease(`${site}stable/`, `${directory}/keys.pem`);
  try {
    const bytes: number = release.downloadSize(directory);
    await release.download(directory, `${directory}-downloads`, (done: number, total: number) => done > total);
    await release.download(directory, `${directory}-downloads`);
    // @ts-expect-error a download is awaited, not a value
    const now: number = release.download(directory, `${directory}-downloads`);
    void now;
    return bytes;
  } finally {
    release.close();
  }
}

declare const process: { execPath: string };
