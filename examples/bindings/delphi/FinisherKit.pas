{ The kit's C interface for Delphi (2009 or later) and Free Pascal ($mode delphi).
  Every call is cdecl. Text goes in as UTF-8: PAnsiChar(UTF8String(Path)); the texts the
  kit returns are its own, copied and never freed here. Integer is 32 bits, as C's int;
  NativeUInt is size_t; Cardinal is uint32_t. }
unit FinisherKit;

{$ifdef FPC}{$mode delphi}{$endif}

interface

const
  {$ifdef MSWINDOWS}KitLibrary = 'finisher_kit.dll';{$else}KitLibrary = 'finisher_kit';{$endif}

  FK_OK = 0; FK_FAILED = 1; FK_BAD_ARGUMENT = 2; FK_BUSY = 3; FK_PENDING = 4;
  FK_MISMATCH = 5; FK_NO_SPACE = 6; FK_CANCELLED = 7; FK_BAD_SIGNATURE = 8; FK_OLDER = 9;
  FK_NETWORK = 10;
  FK_NONE = 0; FK_APPLIED = 1; FK_ROLLED_BACK = 2; FK_INTERRUPTED = 3;
  FK_IN_PROGRESS = 4; FK_REVERTED = 5;

type
  PFkUpdate = Pointer;  { fk_update*: an opaque handle, nil on failure }
  PFkRelease = Pointer;  { fk_release*: the same }
  TFkProgress = function(context: Pointer; done, total: UInt64): Integer; cdecl;

function fk_last_error: PAnsiChar; cdecl; external KitLibrary;
function fk_last_code: Integer; cdecl; external KitLibrary;
function fk_names_size: NativeUInt; cdecl; external KitLibrary;

function fk_begin(directory: PAnsiChar): PFkUpdate; cdecl; external KitLibrary;
function fk_stage_file(update: PFkUpdate; target, source: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_stage_memory(update: PFkUpdate; target: PAnsiChar; data: Pointer; size: NativeUInt): Integer;
  cdecl; external KitLibrary;
function fk_stage_removal(update: PFkUpdate; target: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_stage_file_checked(update: PFkUpdate; target, source, sha256_hex: PAnsiChar): Integer;
  cdecl; external KitLibrary;
{ sha256_hex may be nil }
function fk_stage_download(update: PFkUpdate; target, source, sha256_hex: PAnsiChar): Integer;
  cdecl; external KitLibrary;
function fk_set_progress(update: PFkUpdate; callback: TFkProgress; context: Pointer): Integer;
  cdecl; external KitLibrary;
function fk_set_restart_arguments(update: PFkUpdate; arguments: PPAnsiChar; count: NativeUInt): Integer;
  cdecl; external KitLibrary;
function fk_place_finisher(update: PFkUpdate; source: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_commit(update: PFkUpdate): Integer; cdecl; external KitLibrary;
function fk_start_finisher(update: PFkUpdate; program_: PAnsiChar; process_id: Cardinal): Integer;
  cdecl; external KitLibrary;
procedure fk_end(update: PFkUpdate); cdecl; external KitLibrary;

function fk_outcome(directory: PAnsiChar; out outcome: Integer; differing: PAnsiChar; size: NativeUInt): Integer;
  cdecl; external KitLibrary;
function fk_startup(directory, program_: PAnsiChar; process_id: Cardinal; out outcome: Integer): Integer;
  cdecl; external KitLibrary;
function fk_recover(directory, program_: PAnsiChar; process_id: Cardinal; out outcome: Integer): Integer;
  cdecl; external KitLibrary;
function fk_reasons(directory: PAnsiChar; buffer: PAnsiChar; size: NativeUInt): NativeUInt;
  cdecl; external KitLibrary;
function fk_confirm(directory: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_revert(directory, program_: PAnsiChar; process_id: Cardinal): Integer; cdecl; external KitLibrary;
function fk_forget(directory: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_needs_elevation(directory: PAnsiChar; out needs: Integer): Integer; cdecl; external KitLibrary;

function fk_set_version(update: PFkUpdate; label_: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_set_probation(update: PFkUpdate; starts: Cardinal): Integer; cdecl; external KitLibrary;
function fk_set_display_name(update: PFkUpdate; name: PAnsiChar): Integer; cdecl; external KitLibrary;
function fk_release_open(list, signature, trusted_keys: PAnsiChar): PFkRelease; cdecl; external KitLibrary;
function fk_release_version(release: PFkRelease; buffer: PAnsiChar; size: NativeUInt): Integer;
  cdecl; external KitLibrary;
function fk_release_needed(release: PFkRelease; directory: PAnsiChar; names: PAnsiChar; size: NativeUInt): Integer;
  cdecl; external KitLibrary;
function fk_stage_release(update: PFkUpdate; release: PFkRelease; downloads, installed_version: PAnsiChar): Integer;
  cdecl; external KitLibrary;
function fk_release_fetch(url, trusted_keys: PAnsiChar): PFkRelease; cdecl; external KitLibrary;
function fk_release_download(release: PFkRelease; directory, downloads: PAnsiChar; progress: Pointer;
  context: Pointer): Integer; cdecl; external KitLibrary;
function fk_release_download_size(release: PFkRelease; directory: PAnsiChar; out bytes: UInt64): Integer;
  cdecl; external KitLibrary;
procedure fk_release_close(release: PFkRelease); cdecl; external KitLibrary;
function fk_failed_version(directory: PAnsiChar; buffer: PAnsiChar; size: NativeUInt): Integer;
  cdecl; external KitLibrary;
function fk_release_wanted(release: PFkRelease; directory, installed_version: PAnsiChar; out wanted: Integer): Integer;
  cdecl; external KitLibrary;
function fk_forget_failed(directory: PAnsiChar): Integer; cdecl; external KitLibrary;

{ The text of this thread's last failure. }
function LastError: UTF8String;
{ The outcome and the names of the files not in its state, one a line. }
function Outcome(const directory: UTF8String; out value: Integer; out names: UTF8String): Integer;
{ What the finisher did with each file in its last run, one line each. }
function Reasons(const directory: UTF8String): UTF8String;
function SetRestartArguments(update: PFkUpdate; const arguments: array of UTF8String): Integer;
{ The release's version; '' on failure. }
function ReleaseVersion(release: PFkRelease): UTF8String;
{ The listed files the directory does not hold in the listed version, one a line. }
function ReleaseNeeded(release: PFkRelease; const directory: UTF8String; out names: UTF8String): Integer;
{ The version of the last update reverted or rolled back here; '' when none. }
function FailedVersion(const directory: UTF8String): UTF8String;

implementation

function LastError: UTF8String;
begin
  Result := UTF8String(fk_last_error);
end;

function Outcome(const directory: UTF8String; out value: Integer; out names: UTF8String): Integer;
var
  buffer: array of AnsiChar;
begin
  SetLength(buffer, 4096);
  Result := fk_outcome(PAnsiChar(directory), value, @buffer[0], Length(buffer));
  if (Result = FK_OK) and (fk_names_size > NativeUInt(Length(buffer))) then
  begin
    SetLength(buffer, fk_names_size);  { the names needed more: once again }
    Result := fk_outcome(PAnsiChar(directory), value, @buffer[0], Length(buffer));
  end;
  names := UTF8String(PAnsiChar(@buffer[0]));
end;

function Reasons(const directory: UTF8String): UTF8String;
var
  buffer: array of AnsiChar;
  size: NativeUInt;
begin
  Result := '';
  size := fk_reasons(PAnsiChar(directory), nil, 0);
  if size = 0 then Exit;
  SetLength(buffer, size);
  fk_reasons(PAnsiChar(directory), @buffer[0], size);
  Result := UTF8String(PAnsiChar(@buffer[0]));
end;

function ReleaseVersion(release: PFkRelease): UTF8String;
var
  buffer: array[0..127] of AnsiChar;
begin
  Result := '';
  if fk_release_version(release, @buffer[0], Length(buffer)) = FK_OK then Result := UTF8String(PAnsiChar(@buffer[0]));
end;

function ReleaseNeeded(release: PFkRelease; const directory: UTF8String; out names: UTF8String): Integer;
var
  buffer: array of AnsiChar;
begin
  SetLength(buffer, 4096);
  Result := fk_release_needed(release, PAnsiChar(directory), @buffer[0], Length(buffer));
  if (Result = FK_OK) and (fk_names_size > NativeUInt(Length(buffer))) then
  begin
    SetLength(buffer, fk_names_size);  { the names needed more: once again }
    Result := fk_release_needed(release, PAnsiChar(directory), @buffer[0], Length(buffer));
  end;
  names := UTF8String(PAnsiChar(@buffer[0]));
end;

function FailedVersion(const directory: UTF8String): UTF8String;
var
  buffer: array[0..127] of AnsiChar;
begin
  Result := '';
  if fk_failed_version(PAnsiChar(directory), @buffer[0], Length(buffer)) = FK_OK then
    Result := UTF8String(PAnsiChar(@buffer[0]));
end;

function SetRestartArguments(update: PFkUpdate; const arguments: array of UTF8String): Integer;
var
  texts: array of PAnsiChar;
  i: Integer;
begin
  SetLength(texts, Length(arguments) + 1);  { one more, so that @texts[0] is valid for none }
  for i := 0 to High(arguments) do texts[i] := PAnsiChar(arguments[i]);
  Result := fk_set_restart_arguments(update, @texts[0], Length(arguments));
end;

end.
