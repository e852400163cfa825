#!/usr/bin/env python3
"""An application's start and its check for an update through the finisher_kit package,
whole: `python app.py [URL]`. URL is the address of the folder that a release signed with
finisher-release was published to (`finisher-release publish`, then `sign`), ending in '/':
the application's download site. keys.pem beside the program holds the key that signs the
releases."""
import os
import sys
import tempfile

import finisher_kit

VERSION = "1.0.0"
DIRECTORY = os.path.dirname(os.path.abspath(__file__))
# Python runs this script: the interpreter is the program, started again with the script.
PROGRAM, RESTART = sys.executable, [os.path.abspath(__file__)]


def update(url):
    keys = os.path.join(DIRECTORY, "keys.pem")
    with finisher_kit.fetch_release(url, keys) as release, \
            tempfile.TemporaryDirectory(prefix="app-update-") as downloads:
        if not release.wanted(DIRECTORY, VERSION):
            return  # not newer, failed here, or waiting to be tried again
        release.download(DIRECTORY, downloads)  # only what the directory lacks, resumed where cut
        with finisher_kit.begin(DIRECTORY) as u:
            u.stage_release(release, downloads, VERSION)
            u.set_version(release.version())
            u.set_restart_arguments(RESTART)
            u.place_finisher()
            u.commit()
            u.start_finisher(PROGRAM)  # save the user's work first: the finisher ends this process
    sys.exit(0)


def main(arguments):
    try:
        outcome = finisher_kit.startup(DIRECTORY, PROGRAM)
        if outcome == finisher_kit.FK_IN_PROGRESS:
            return 0  # a finisher works, and starts this program again
        if outcome == finisher_kit.FK_APPLIED:
            finisher_kit.confirm(DIRECTORY)  # once this build has shown it works
        if arguments:
            update(arguments[0])
    except finisher_kit.KitError as error:
        print("update: %s" % error, file=sys.stderr)  # the application goes on; the next start tries again
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
