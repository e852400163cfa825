// The finisher kit for Node.js and Electron: each call names the kit's C function it
// makes. A call that fails throws a KitError.

export declare const codes: Readonly<{
  OK: 0; FAILED: 1; BAD_ARGUMENT: 2; BUSY: 3; PENDING: 4; MISMATCH: 5; NO_SPACE: 6; CANCELLED: 7;
  BAD_SIGNATURE: 8; OLDER: 9; NETWORK: 10;
}>;
export declare const outcomes: Readonly<{
  NONE: 0; APPLIED: 1; ROLLED_BACK: 2; INTERRUPTED: 3; IN_PROGRESS: 4; REVERTED: 5;
}>;
export type Code = (typeof codes)[keyof typeof codes];
export type Outcome = (typeof outcomes)[keyof typeof outcomes];

/** A call that failed: `call` the kit's function, `code` one of `codes`, `text` the kit's own. */
export declare class KitError extends Error {
  readonly call: string;
  readonly code: Code;
  readonly text: string;
}

/** "linux-x64", "win32-ia32" or "win32-x64"; throws for a platform the package does not carry. */
export declare function nativePlatform(platform?: string, arch?: string): string;
/** The package's kit library for this platform. */
export declare function libraryPath(): string;
/** The package's finisher for this platform (the 32-bit finisher.exe serves both Windows). */
export declare function finisherPath(): string;

/** A signed release list, open. */
export declare class Release {
  private constructor();
  /** fk_release_version */
  version(): string;
  /** fk_release_wanted: whether to download this release now: newer than `installedVersion`
      (null for none), not the failed version, not waiting to be tried again. */
  wanted(directory: string, installedVersion: string | null): boolean;
  /** fk_release_needed: the listed files that `directory` does not hold in the listed version. */
  needed(directory: string): string[];
  /** fk_release_download_size: how many bytes `download` fetches for `directory`. */
  downloadSize(directory: string): number;
  /** fk_release_download: every file that `directory` lacks, from the fetched release's
      folder into `downloads`, in a worker thread; `progress`, called on this thread, returns
      true to cancel (the download stops at its next report). */
  download(directory: string, downloads: string, progress?: (done: number, total: number) => boolean): Promise<void>;
  /** fk_release_close */
  close(): void;
}

/** An update being staged. */
export declare class Update {
  private constructor();
  /** fk_stage_file */
  stageFile(target: string, source: string): void;
  /** fk_stage_memory: a string goes as UTF-8. */
  stageMemory(target: string, data: string | ArrayBufferView | ArrayBuffer): void;
  /** fk_stage_removal */
  stageRemoval(target: string): void;
  /** fk_stage_file_checked */
  stageFileChecked(target: string, source: string, sha256Hex: string): void;
  /** fk_stage_download: no `sha256Hex` checks no hash. */
  stageDownload(target: string, source: string, sha256Hex?: string | null): void;
  /** fk_set_progress: return true to cancel the call in progress; null switches it off. */
  setProgress(callback: ((done: number, total: number) => boolean | void) | null): void;
  /** fk_set_restart_arguments */
  setRestartArguments(args: readonly string[]): void;
  /** fk_set_display_name */
  setDisplayName(name: string): void;
  /** fk_set_version: dotted numbers, "2.0.1". */
  setVersion(label: string): void;
  /** fk_set_probation */
  setProbation(starts: number): void;
  /** fk_stage_release */
  stageRelease(release: Release, downloads: string, installedVersion: string): void;
  /** fk_place_finisher: by default the package's finisher. */
  placeFinisher(source?: string): void;
  /** fk_commit */
  commit(): void;
  /** fk_start_finisher: by default the finisher ends this process. */
  startFinisher(program: string, processId?: number): void;
  /** fk_end: an update not committed is given up. */
  end(): void;
}

/** fk_begin: an update of `directory`, a full path. */
export declare function begin(directory: string): Update;
/** fk_release_open */
export declare function openRelease(list: string, signature: string, trustedKeys: string): Release;
/** fk_release_fetch: the release published in the folder at `url` (ending in '/'). */
export declare function fetchRelease(url: string, trustedKeys: string): Promise<Release>;
/** fk_outcome (its buffer grown by fk_names_size) */
export declare function outcome(directory: string): { outcome: Outcome; names: string[] };
/** fk_startup: the start's one call: the outcome, recovered where it was interrupted;
    IN_PROGRESS: exit now. */
export declare function startup(directory: string, program: string, processId?: number): Outcome;
/** fk_recover: the outcome after the recovery. */
export declare function recover(directory: string, program: string, processId?: number): Outcome;
/** fk_reasons */
export declare function reasons(directory: string): string[];
/** fk_confirm */
export declare function confirm(directory: string): void;
/** fk_revert */
export declare function revert(directory: string, program: string, processId?: number): void;
/** fk_forget */
export declare function forget(directory: string): void;
/** fk_needs_elevation: whether an update of the directory asks for elevation (a per-machine
    install); true too where elevation would not help (elevationNeed tells the two apart). */
export declare function needsElevation(directory: string): boolean;
/** fk_needs_elevation as it answers: 0 no elevation, 1 one consent (a per-machine install),
    2 elevation would not help or cannot be had here (nothing can be updated). */
export declare function elevationNeed(directory: string): 0 | 1 | 2;
/** fk_forget_failed: the failed version and the wait of an untried one are forgotten. */
export declare function forgetFailed(directory: string): void;
/** fk_failed_version: '' when none. */
export declare function failedVersion(directory: string): string;
/** fk_last_error and fk_last_code are read into each KitError. */
