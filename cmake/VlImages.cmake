# vl_add_images(target MANIFEST <file> SOURCES <dir> NAME <rcc name>)
# Rasterises the committed SVG drawings listed in MANIFEST ("alias svg" per
# line, '#' comments) with rsvg-convert at their own pixel size, writes a .qrc
# whose aliases are exactly the manifest's (some callers name a file without
# extension), and compiles it into target. Compiled into a static library,
# the resources need a Q_INIT_RESOURCE(<name>) call before use: nothing else
# references the generated object and the linker would drop it. Compiled into
# an executable they register themselves.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

function(vl_add_images target)
  cmake_parse_arguments(I "" "MANIFEST;SOURCES;NAME" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${I_MANIFEST})
  file(STRINGS ${I_MANIFEST} lines)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${I_NAME})
  set(qrc ${out_dir}/${I_NAME}.qrc)
  set(qrc_text "<RCC>\n  <qresource prefix=\"/\">\n")
  set(pngs)
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 alias)
    list(GET fields 1 svg)
    string(REGEX REPLACE "\\.svg$" ".png" png_rel "${svg}")
    set(png ${out_dir}/${png_rel})
    get_filename_component(png_dir ${png} DIRECTORY)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${png_dir}
      COMMAND ${RSVG_CONVERT} ${I_SOURCES}/${svg} -o ${png}
      DEPENDS ${I_SOURCES}/${svg}
      COMMENT "Drawing ${alias}" VERBATIM)
    list(APPEND pngs ${png})
    string(APPEND qrc_text "    <file alias=\"${alias}\">${png_rel}</file>\n")
  endforeach()
  string(APPEND qrc_text "  </qresource>\n</RCC>\n")
  file(GENERATE OUTPUT ${qrc} CONTENT "${qrc_text}")
  set(cpp ${out_dir}/qrc_${I_NAME}.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND Qt5::rcc -name ${I_NAME} ${qrc} -o ${cpp}
    DEPENDS ${pngs} ${qrc}
    WORKING_DIRECTORY ${out_dir} VERBATIM)
  set_source_files_properties(${cpp} PROPERTIES SKIP_AUTOGEN ON GENERATED ON)
  target_sources(${target} PRIVATE ${cpp})
endfunction()
