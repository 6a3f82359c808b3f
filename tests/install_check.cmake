# Installs the build as a user does, with `cmake --install`, into a prefix of its own and again under DESTDIR, and
# checks that each time bin/quenlox, and nothing else, arrives and prints the project's version.
#
#     cmake -D BUILD_DIR=DIR -D SCRATCH=DIR -D VERSION=X.Y.Z -P install_check.cmake

foreach(name BUILD_DIR SCRATCH VERSION)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "install_check.cmake needs -D ${name}=...")
  endif()
endforeach()

# Every install rewrites the build's manifest; a user's own install keeps its record.
set(manifest ${BUILD_DIR}/install_manifest.txt)
if(EXISTS ${manifest})
  file(READ ${manifest} saved_manifest)
endif()

set(failures "")
# Each case: the DESTDIR ("-" for none), the prefix, and where the program must land.
foreach(case "-;${SCRATCH}/prefix;${SCRATCH}/prefix" "${SCRATCH}/destdir;/opt/quenlox;${SCRATCH}/destdir/opt/quenlox")
  list(GET case 0 destdir)
  list(GET case 1 prefix)
  list(GET case 2 root)
  file(REMOVE_RECURSE ${SCRATCH})
  if(destdir STREQUAL "-")
    unset(ENV{DESTDIR})
  else()
    set(ENV{DESTDIR} ${destdir})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(GLOB_RECURSE installed RELATIVE ${root} LIST_DIRECTORIES false ${SCRATCH}/*)
  set(version "")
  if(status EQUAL 0 AND EXISTS ${root}/bin/quenlox)
    execute_process(COMMAND ${root}/bin/quenlox --version RESULT_VARIABLE version_status OUTPUT_VARIABLE version)
  endif()
  if(NOT status EQUAL 0)
    list(APPEND failures "DESTDIR ${destdir} prefix ${prefix}: cmake --install ended with ${status}: ${out}")
  elseif(NOT installed STREQUAL "bin/quenlox")
    list(APPEND failures "DESTDIR ${destdir} prefix ${prefix}: installed [${installed}] under ${root}, not bin/quenlox")
  elseif(NOT version_status EQUAL 0 OR NOT version STREQUAL "quenlox ${VERSION}\n")
    list(APPEND failures "DESTDIR ${destdir} prefix ${prefix}: bin/quenlox --version ended with ${version_status}: ${version}")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
if(DEFINED saved_manifest)
  file(WRITE ${manifest} "${saved_manifest}")
else()
  file(REMOVE ${manifest})
endif()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "bin/quenlox installed alone and prints quenlox ${VERSION}, under a prefix and under DESTDIR")
