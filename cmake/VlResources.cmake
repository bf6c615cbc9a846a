# Images of the programs' Qt resource trees, drawn as SVG under resources/ and
# rasterised at build time (rsvg-convert, from librsvg2-bin), so the sources
# stay text and every size is made from one drawing.

find_program(RSVG_CONVERT rsvg-convert REQUIRED)

# vl_image_resources(target NAME <name> PREFIX </prefix> IMAGES <svg>=<png>@<size> ...)
# Rasterises each SVG (a path relative to resources/images) to a square PNG of
# <size> pixels, writes a .qrc listing them under <prefix> (":/images/logo_64.png"
# for PREFIX /images and logo.svg=logo_64.png@64) and compiles it into
# `target`. Give an executable: a static library's resources need an explicit
# Q_INIT_RESOURCE in every program that links it.
function(vl_image_resources target)
  cmake_parse_arguments(R "" "NAME;PREFIX" "IMAGES" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${R_NAME}_images)
  file(MAKE_DIRECTORY ${outdir})
  set(pngs)
  set(entries "")
  foreach(spec ${R_IMAGES})
    string(REGEX MATCH "^([^=]+)=([^@]+)@([0-9]+)$" matched "${spec}")
    if(NOT matched)
      message(FATAL_ERROR "vl_image_resources: bad image entry '${spec}' (want svg=png@size)")
    endif()
    set(svg ${PROJECT_SOURCE_DIR}/resources/images/${CMAKE_MATCH_1})
    set(png ${CMAKE_MATCH_2})
    set(size ${CMAKE_MATCH_3})
    add_custom_command(OUTPUT ${outdir}/${png}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${outdir}/${png} ${svg}
      DEPENDS ${svg}
      COMMENT "Rasterising ${png}")
    list(APPEND pngs ${outdir}/${png})
    string(APPEND entries "    <file>${png}</file>\n")
  endforeach()
  set(qrc ${outdir}/${R_NAME}.qrc)
  file(GENERATE OUTPUT ${qrc} CONTENT
    "<RCC>\n  <qresource prefix=\"${R_PREFIX}\">\n${entries}  </qresource>\n</RCC>\n")
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/qrc_${R_NAME}.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND Qt5::rcc --name ${R_NAME} --output ${cpp} ${qrc}
    DEPENDS ${pngs} ${qrc}
    WORKING_DIRECTORY ${outdir}
    COMMENT "Compiling resources ${R_NAME}")
  target_sources(${target} PRIVATE ${cpp})
endfunction()
