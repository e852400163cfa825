// Staging an update: the new versions beside their targets, recorded as they go, a
// release's files from the downloads, and the commit. Each call takes back what it
// staged when it fails, and throws: CodedFailure (FK_BAD_ARGUMENT for a target that
// cannot be staged, FK_MISMATCH for bytes that are not the listed ones), NoSpace,
// Cancelled or Failure.
#pragma once

#include <cstddef>
#include <string>

#include "kit/update.h"

namespace kit {

// A hash as the record holds it: lower case.
std::string ExpectedHash(const char* sha256_hex);
// A full path as the file system takes it, "." and ".." resolved; any other as given,
// to be refused.
std::string TargetOf(const char* given);
// Why `target` cannot be staged in this update; empty when it can.
std::string RefusalOf(const fk_update* update, const std::string& target);

// fk_stage_file_checked's work: `expected` is empty or the hash the copy must have.
void StageFile(fk_update* update, const std::string& target, const std::string& source, const std::string& expected);
void StageMemory(fk_update* update, const std::string& target, const void* data, std::size_t size);
// fk_stage_download's work: a download on the target's volume is moved in, else copied.
// `recorded`: flushed, and the line that names its move written ahead.
void StageDownload(fk_update* update, const std::string& target, const std::string& download,
                   const std::string& expected, bool recorded = false);
void StageRemoval(fk_update* update, const std::string& target);
// Stages what `release` needs in the update's directory from `downloads`: each file
// (from the user's staging for the elevated run, a link from the list's text), then
// each listed removal that is there.
void StageRelease(fk_update* update, const Release& release, const std::string& downloads);
// Takes back what was staged after the first `entries` entries and `downloads`
// downloads: the copies (a download moved in goes back), the directories made, then
// the record as it was.
void TakeBackSince(fk_update* update, std::size_t entries, std::size_t downloads);
// fk_commit's work for a per-user update: the old versions read and recorded, kept
// beside their files, then the status, the restart arguments, the settings, the
// version's note and the manifest; taken back whole where one of them fails.
void CommitUpdate(fk_update* update);

}  // namespace kit
