# SPDX-License-Identifier: Apache-2.0
# Compresses IN into OUT (gzip), as Debian wants its man pages.
cmake_policy(VERSION 3.25)
get_filename_component(name ${IN} NAME)
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
# The archive keeps the path it is given: copy beside OUT first.
file(COPY_FILE ${IN} ${dir}/${name})
file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${dir}/${name} FORMAT raw COMPRESSION GZip)
