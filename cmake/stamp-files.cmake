# SPDX-License-Identifier: Apache-2.0
# Run by cpack once the files to pack are staged (CPACK_PRE_BUILD_SCRIPTS).
# Every staged file and folder gets the SOURCE_DATE_EPOCH time: a file's
# own time is when its clone was checked out, which differs between two
# builds of one commit, and rpmbuild only clamps times newer than the epoch.
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                COMMAND_ERROR_IS_FATAL ANY)
