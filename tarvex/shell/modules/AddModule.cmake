# tarvex_add_module(<target> SOURCES <files...> [LIBS <libs...>] [OUTPUT_DIRECTORY <dir>])
#
# Builds a module plug-in (a Qt plug-in whose root object is a ModuleWidget) against the
# Tarvex library, into "plugins" beside the launcher, where the main window loads it at
# start-up. OUTPUT_DIRECTORY puts it elsewhere (a test program's own "plugins" folder).
function(tarvex_add_module target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${TARVEX_LAUNCHER_DIR}/plugins)
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE Tarvex Qt5::Widgets ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    PREFIX "lib")
endfunction()
