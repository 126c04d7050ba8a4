# Installs the build tree into DEST as a package would (prefix /usr) and checks what a sysop gets: the three
# programs run, each manual page renders without a warning in groff and in mandoc, and the example node with
# its binkd configuration is there and binkd reads that configuration.
cmake_minimum_required(VERSION 3.20)

foreach(program groff mandoc binkd)
  find_program(TW_${program} ${program} PATHS /usr/sbin /sbin)
endforeach()
set(package_groff groff-base)
set(package_mandoc mandoc)
set(package_binkd binkd)
foreach(program groff mandoc binkd)
  if(NOT TW_${program})
    message(FATAL_ERROR "${program} is not installed: install the Debian package ${package_${program}}")
  endif()
endforeach()

file(REMOVE_RECURSE ${DEST})
set(ENV{DESTDIR} ${DEST})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()
unset(ENV{DESTDIR})

set(root ${DEST}/usr)
set(doc ${root}/share/doc/tarnwick)
set(pages man1/tarnwick.1 man1/twnlcomp.1 man1/twstats.1 man5/tarnwick.cfg.5)
set(missing "")
foreach(file bin/tarnwick bin/twnlcomp bin/twstats share/doc/tarnwick/node/tarnwick.cfg
             share/doc/tarnwick/node/binkd.conf share/doc/tarnwick/tarnwick.cron share/doc/tarnwick/tarnwick.service
             share/doc/tarnwick/tarnwick.timer)
  if(NOT EXISTS ${root}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
foreach(page ${pages})
  if(NOT EXISTS ${root}/share/man/${page})
    list(APPEND missing share/man/${page})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed under ${root}: ${missing}")
endif()
if(EXISTS ${doc}/node/.gitignore)
  message(FATAL_ERROR "the checkout's .gitignore was installed with the example node")
endif()

# The installed programs, not the build tree's.
foreach(run "tarnwick;--version" "twstats;--version" "twnlcomp;--help")
  list(GET run 0 program)
  list(GET run 1 option)
  execute_process(COMMAND ${root}/bin/${program} ${option} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out STREQUAL "")
    message(FATAL_ERROR "installed ${program} ${option} returned ${rc}, printed \"${out}\" \"${err}\"")
  endif()
endforeach()

# groff -ww -z and mandoc -T lint print nothing for a clean page.
foreach(page ${pages})
  set(path ${root}/share/man/${page})
  execute_process(COMMAND ${TW_groff} -ww -z -man ${path} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "groff -ww -z -man ${page} (${rc}):\n${out}${err}")
  endif()
  execute_process(COMMAND ${TW_mandoc} -T lint -W all ${path} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "mandoc -T lint ${page} (${rc}):\n${out}${err}")
  endif()
  # A page that renders must say something: its NAME line at least ("tarnwick - mail processor ...").
  get_filename_component(name ${page} NAME_WLE)
  execute_process(COMMAND ${TW_mandoc} -T utf8 ${path} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\n       ${name} - [a-z]")
    message(FATAL_ERROR "mandoc -T utf8 ${page} rendered no NAME line (${rc}):\n${out}${err}")
  endif()
endforeach()

# binkd -d reads the configuration and dumps it; it needs the directories it names, which the node has.
set(node ${DEST}/node)
file(COPY ${doc}/node DESTINATION ${DEST})
execute_process(COMMAND ${TW_binkd} -d binkd.conf WORKING_DIRECTORY ${node} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "2:280/1@fidonet")
  message(FATAL_ERROR "binkd -d did not read the example binkd.conf (${rc}):\n${out}${err}")
endif()
