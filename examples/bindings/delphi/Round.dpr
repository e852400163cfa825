{ One update round through FinisherKit.pas, as an application makes it; each step is
  logged to round.log beside the program.
    Round [--update FINISHER SITE DOWNLOADS [RUNNING]]
  SITE is the download site, an address ending in "/": the release published and signed
  in its folder "stable/", the same list signed by a key not trusted in "forged/",
  nothing in "none/"; keys.pem beside the program holds the trusted key. DOWNLOADS is the
  folder the files are downloaded into; RUNNING this build's version (1.0.0 where not given). }
program Round;

{$ifdef FPC}{$mode delphi}{$codepage utf8}{$endif}
{$ifdef MSWINDOWS}{$apptype console}{$endif}

uses
  {$ifdef UNIX}cwstring,{$endif} Classes, SysUtils, {$ifdef MSWINDOWS}Windows,{$else}BaseUnix,{$endif} FinisherKit;

var
  LogPath: string;
  Done, Total: UInt64;
  Running: UTF8String = '1.0.0';

procedure Log(const line: UTF8String);
var
  f: TextFile;
begin
  AssignFile(f, LogPath);
  if FileExists(LogPath) then Append(f) else Rewrite(f);
  Write(f, line, #10);
  CloseFile(f);
end;

procedure Refused(const call: UTF8String; code: Integer);
begin
  Log('refused ' + call + ' ' + UTF8String(IntToStr(code)) + ' ' + LastError);
end;

function Told(context: Pointer; d, t: UInt64): Integer; cdecl;
begin
  Done := d;
  Total := t;
  Result := 0;
end;

function ProcessId: Cardinal;
begin
  {$ifdef MSWINDOWS}Result := GetCurrentProcessId;{$else}Result := Cardinal(FpGetpid);{$endif}
end;

{ Paths are strings; each goes to the kit as PAnsiChar(UTF8String(path)), a UTF-8 copy
  that lives until the call has returned. }
function Stage(const directory, program_, finisher, source, downloads: string; release: PFkRelease): Integer; forward;

{ The check: a release that a trusted key signed, and what of it this directory needs. }
function Update(const directory, program_, finisher, site, downloads: string): Integer;
var
  keys: string;
  release: PFkRelease;
  names, joined: UTF8String;
  wanted: Integer;
  bytes: UInt64;
begin
  keys := directory + PathDelim + 'keys.pem';
  { Nothing published in "none/"; "forged/" signed by a key not trusted. }
  if fk_release_fetch(PAnsiChar(UTF8String(site + 'none/')), PAnsiChar(UTF8String(keys))) = nil then
    Refused('fk_release_fetch', fk_last_code);
  if fk_release_fetch(PAnsiChar(UTF8String(site + 'forged/')), PAnsiChar(UTF8String(keys))) = nil then
    Refused('fk_release_fetch', fk_last_code);
  release := fk_release_fetch(PAnsiChar(UTF8String(site + 'stable/')), PAnsiChar(UTF8String(keys)));
  if release = nil then
  begin
    Log('failed fk_release_fetch ' + LastError);
    Exit(FK_FAILED);
  end;
  Log('release ' + ReleaseVersion(release));
  fk_release_wanted(release, PAnsiChar(UTF8String(directory)), PAnsiChar(Running), wanted);  { newer, not failed, not waiting }
  Log('wanted ' + UTF8String(IntToStr(wanted)));
  ReleaseNeeded(release, UTF8String(directory), names);
  joined := StringReplace(Copy(names, 1, Length(names) - 1), #10, '|', [rfReplaceAll]);
  Log('needed ' + joined);
  fk_release_download_size(release, PAnsiChar(UTF8String(directory)), bytes);
  Log('download size ' + UTF8String(IntToStr(bytes)));
  Result := fk_release_download(release, PAnsiChar(UTF8String(directory)), PAnsiChar(UTF8String(downloads)), @Told,
    nil);
  if Result <> FK_OK then
  begin
    Log('failed fk_release_download ' + LastError);
    fk_release_close(release);
    Exit;
  end;
  Log('downloaded ' + UTF8String(IntToStr(Done)) + ' ' + UTF8String(IntToStr(Total)));
  Result := Stage(directory, program_, finisher, downloads + PathDelim + 'asset.bin', downloads, release);
  fk_release_close(release);
end;

function Stage(const directory, program_, finisher, source, downloads: string; release: PFkRelease): Integer;
const
  Data: array[0..2] of AnsiChar = ('n', 'e', 'w');
  Zero: AnsiChar = #0;
var
  update_: PFkUpdate;
  asset, step: string;
  version: UTF8String;
begin
  asset := directory + PathDelim + 'asset.bin';
  if fk_begin('relative') = nil then Refused('fk_begin', fk_last_code);
  update_ := fk_begin(PAnsiChar(UTF8String(directory)));
  if update_ = nil then
  begin
    Log('failed fk_begin ' + LastError);
    Exit(FK_FAILED);
  end;
  if fk_begin(PAnsiChar(UTF8String(directory))) = nil then Refused('fk_begin', fk_last_code);
  Result := fk_stage_memory(update_, PAnsiChar(UTF8String(directory + PathDelim + '~finished.file')), @Zero, 1);
  if Result <> FK_OK then Refused('fk_stage_memory', Result);
  Result := fk_stage_file_checked(update_, PAnsiChar(UTF8String(asset)), PAnsiChar(UTF8String(source)),
    PAnsiChar(UTF8String(StringOfChar('0', 64))));
  if Result <> FK_OK then Refused('fk_stage_file_checked', Result);
  version := ReleaseVersion(release);
  Result := fk_stage_release(update_, release, PAnsiChar(UTF8String(downloads)), PAnsiChar(version));
  if Result <> FK_OK then Refused('fk_stage_release', Result);  { not newer than itself }

  step := 'fk_set_progress';
  Result := fk_set_progress(update_, Told, nil);
  if Result = FK_OK then
  begin
    step := 'fk_stage_memory';
    Result := fk_stage_memory(update_, PAnsiChar(UTF8String(directory + PathDelim + 'данные.txt')), @Data[0],
      Length(Data));
    Log('progress ' + UTF8String(IntToStr(Done)) + ' ' + UTF8String(IntToStr(Total)));
  end;
  if Result = FK_OK then
  begin
    step := 'fk_stage_release';
    Result := fk_stage_release(update_, release, PAnsiChar(UTF8String(downloads)), PAnsiChar(Running));
  end;
  if Result = FK_OK then
  begin
    step := 'fk_set_version';
    Result := fk_set_version(update_, PAnsiChar(version));
  end;
  if Result = FK_OK then
  begin
    step := 'fk_set_probation';
    Result := fk_set_probation(update_, 3);
  end;
  if Result = FK_OK then
  begin
    step := 'fk_set_display_name';
    Result := fk_set_display_name(update_, PAnsiChar(UTF8String('Раунд')));
  end;
  if Result = FK_OK then
  begin
    step := 'fk_set_restart_arguments';
    Result := SetRestartArguments(update_, ['--updated', 'с пробелом']);
  end;
  if Result = FK_OK then
  begin
    step := 'fk_place_finisher';
    Result := fk_place_finisher(update_, PAnsiChar(UTF8String(finisher)));
  end;
  if Result = FK_OK then
  begin
    step := 'fk_commit';
    Result := fk_commit(update_);
  end;
  if Result = FK_OK then
  begin
    step := 'fk_start_finisher';
    Log('starting the finisher');  { it may end this process before the call returns }
    Result := fk_start_finisher(update_, PAnsiChar(UTF8String(program_)), ProcessId);
  end;
  if Result <> FK_OK then Log('failed ' + UTF8String(step) + ' ' + UTF8String(IntToStr(Result)) + ' ' + LastError);
  fk_end(update_);
end;

var
  program_, directory: string;
  names, arguments: UTF8String;
  value, i, confirmed: Integer;
begin
  program_ := ExpandFileName(ParamStr(0));
  directory := ExtractFileDir(program_);
  LogPath := directory + PathDelim + 'round.log';
  { Recovered where it was interrupted; FK_IN_PROGRESS: a finisher works, and starts us again. }
  if fk_startup(PAnsiChar(UTF8String(directory)), PAnsiChar(UTF8String(program_)), Cardinal(GetProcessID), value) <> FK_OK then
  begin
    Log('failed fk_startup ' + LastError);
    Halt(1);
  end;
  Log('outcome ' + UTF8String(IntToStr(value)));
  if value = FK_IN_PROGRESS then Halt(0);
  if value = FK_APPLIED then
  begin
    arguments := '';
    for i := 1 to ParamCount do
    begin
      if i > 1 then arguments := arguments + '|';
      arguments := arguments + UTF8String(ParamStr(i));
    end;
    Log('arguments ' + arguments);
    names := FailedVersion(UTF8String(directory));
    if names = '' then names := 'none';
    Log('version to skip ' + names);
    confirmed := fk_confirm(PAnsiChar(UTF8String(directory)));
    Outcome(directory, value, names);
    Log('confirmed ' + UTF8String(IntToStr(confirmed)) + ' ' + UTF8String(IntToStr(value)));
  end
  else if ((ParamCount = 4) or (ParamCount = 5)) and (ParamStr(1) = '--update') then
  begin
    if ParamCount = 5 then Running := UTF8String(ParamStr(5));
    if Update(directory, program_, ParamStr(2), ParamStr(3), ParamStr(4)) <> FK_OK then Halt(1);
    Sleep(60000);  { go on running: the finisher ends this process }
    Log('not ended');
    Halt(1);
  end;
end.
