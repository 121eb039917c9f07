# moc for the libraries, without AUTOMOC. AUTOMOC runs moc with every include path of the
# target, and moc then reads the whole tree of Qt, VTK, ITK and Eigen headers behind each
# class: about a second a header, for nothing, since it only needs the project's own headers
# (to know which argument types are QObjects). Its output is one more file per library,
# compiled apart from the library's batches. Here moc sees the project's include paths only
# (a few hundredths of a second), and each output joins the unity batch of the class's own
# .cpp file (TarvexUnity.cmake), where the headers are parsed already.
# A library with .ui forms keeps AUTOUIC.

# tarvex_moc_output(<target> <header, absolute> <out>): the file moc writes for the header.
function(tarvex_moc_output target header out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative "${source_dir}" "${header}")
  get_filename_component(subdir "${relative}" DIRECTORY)
  get_filename_component(name "${header}" NAME_WE)
  if(subdir)
    set(subdir "${subdir}/")
  endif()
  set(${out} "${CMAKE_BINARY_DIR}/moc/${target}/${subdir}moc_${name}.cpp" PARENT_SCOPE)
endfunction()

# tarvex_moc(<dir>...): every library target under the folders runs moc on its own headers
# that declare Q_OBJECT, Q_GADGET or Q_NAMESPACE, and compiles the outputs as its sources
# (target property TARVEX_MOC_OUTPUTS lists them). Target tarvex_moc_all runs every moc step.
function(tarvex_moc)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_regex "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" binary_regex "${PROJECT_BINARY_DIR}")
  foreach(dir IN LISTS ARGN)
    tarvex_collect_libraries(${dir} targets)
    foreach(target IN LISTS targets)
      get_target_property(automoc ${target} AUTOMOC)
      if(NOT automoc)
        continue()
      endif()
      set(outputs)
      # The project's own include folders (not the mirror of ITK's headers in the build tree).
      set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
      set(includes "$<FILTER:${includes},INCLUDE,^(${source_regex}|${binary_regex})/>")
      set(includes "$<REMOVE_DUPLICATES:$<FILTER:${includes},EXCLUDE,^${binary_regex}/itk-clang-include>>")
      set(defines "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
      tarvex_sources_including(${target} "^[ \t]*(Q_OBJECT|Q_GADGET|Q_NAMESPACE)" headers "\\.h$")
      foreach(header IN LISTS headers)
        tarvex_moc_output(${target} "${header}" output)
        # moc does not create the folder it writes to. Ninja makes the folders of a command's
        # outputs itself, Make does not: made here so that every generator can build.
        get_filename_component(output_dir "${output}" DIRECTORY)
        file(MAKE_DIRECTORY "${output_dir}")
        add_custom_command(OUTPUT "${output}"
          COMMAND Qt5::moc "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>"
            "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>" -o "${output}" "${header}"
          DEPENDS "${header}" Qt5::moc
          COMMENT "moc ${header}"
          COMMAND_EXPAND_LISTS VERBATIM)
        list(APPEND outputs "${output}")
      endforeach()
      set_target_properties(${target} PROPERTIES AUTOMOC OFF TARVEX_MOC_OUTPUTS "${outputs}")
      # Without forms to compile, AUTOUIC would only add a step that scans the sources.
      tarvex_sources_including(${target} "#include [<\"]ui_" forms)
      if(NOT forms)
        set_target_properties(${target} PROPERTIES AUTOUIC OFF)
      endif()
      if(outputs)
        add_custom_target(${target}_moc DEPENDS ${outputs})
        add_dependencies(${target} ${target}_moc)
        if(NOT TARGET tarvex_moc_all)
          add_custom_target(tarvex_moc_all)
        endif()
        add_dependencies(tarvex_moc_all ${target}_moc)
        target_sources(${target} PRIVATE ${outputs})
      endif()
    endforeach()
  endforeach()
endfunction()
