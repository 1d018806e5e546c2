# Installs the build into a fresh prefix, checks what landed there, builds the consumer project and the
# examples against it, and compares their drawings of the demo town with the installed programs' pictures.
#   cmake -DBUILD_DIR=... -DCONFIG=... -DWORK_DIR=... -DCONSUMER_DIR=... -DEXAMPLES_DIR=... -DGENERATOR=... -DCXX=...
#         -DCXX_FLAGS=... -DLINK_FLAGS=... -DDEMO=... -DPROGRAMS=a,b -DBINDIR=... -DMANDIR=... -DDOCDIR=... -DINCLUDEDIR=...
#         -DCOMPLETIONSDIR=...
#         -P run_consumer.cmake

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/town)

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})

string(REPLACE "," ";" programs "${PROGRAMS}")
set(expected ${DOCDIR}/LICENSE ${INCLUDEDIR}/dorvilek/dorvilek.h)
foreach(program IN LISTS programs)
  list(APPEND expected ${BINDIR}/${program} ${MANDIR}/man1/${program}.1 ${COMPLETIONSDIR}/${program})
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installed tree lacks ${file}")
  endif()
endforeach()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS}
    -DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS} -DCMAKE_PREFIX_PATH=${prefix})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build --config ${CONFIG})

set(town ${WORK_DIR}/town)
run("the demo maker" ${DEMO} ${town})
run("the installed extractor" ${CMAKE_COMMAND} -E chdir ${town} ${prefix}/${BINDIR}/dorvilek town.map town.dat town.pal)
set(draw_map ${WORK_DIR}/build/bin/draw_map)
set(write_png ${WORK_DIR}/build/bin/write_png)
run("the consumer's drawing" ${draw_map} ${town}/town.map ${town}/town.dat ${town}/town.pal ${town}/consumer.bmp)
run("comparing the pictures" ${CMAKE_COMMAND} -E compare_files ${town}/pic_map.bmp ${town}/consumer.bmp)
run("the consumer's PNG" ${write_png} ${town}/one.png)
file(READ ${town}/one.png signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "the consumer's PNG starts with ${signature}")
endif()


# The examples, as a user builds them from the README, with the consumer's warnings as errors.
run("configuring the examples" ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${WORK_DIR}/examples -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -Wall -Wextra -Wpedantic -Werror" -DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${WORK_DIR}/examples/bin")
run("building the examples" ${CMAKE_COMMAND} --build ${WORK_DIR}/examples --config ${CONFIG})
set(examples ${WORK_DIR}/examples/bin)
set(view ${prefix}/${BINDIR}/dorvilek-view)
set(same_pixels ${WORK_DIR}/build/bin/same_pixels)
# Bands of one row, of rows that do not divide the height, and of more rows than the picture has.
foreach(rows 1 97 100000)
  run("the iso example, bands of ${rows}" ${examples}/draw_iso_png ${town}/town.map ${town}/town.dat
      ${town}/town.pal ${town}/example-iso-${rows}.png ${rows})
endforeach()
run("the viewer's iso picture" ${view} ${town}/town.map ${town}/town.dat ${town}/town.pal -o ${town}/iso.png)
foreach(rows 1 97 100000)
  run("comparing the iso pictures (bands of ${rows})" ${same_pixels} ${town}/example-iso-${rows}.png ${town}/iso.png)
endforeach()
foreach(cell 1 8)
  run("the schematic example, cells of ${cell}" ${examples}/draw_schematic ${town}/town.map ${town}/town.pal ${cell}
      ${town}/example-schematic.png)
  run("the viewer's schematic" ${view} --view schematic --cell ${cell} ${town}/town.map ${town}/town.dat
      ${town}/town.pal -o ${town}/schematic.png)
  run("comparing the schematics (cells of ${cell})" ${same_pixels} ${town}/example-schematic.png ${town}/schematic.png)
endforeach()
# The comparison itself tells pictures apart.
execute_process(COMMAND ${same_pixels} ${town}/iso.png ${town}/schematic.png RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "same_pixels found the iso view and the schematic alike")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
