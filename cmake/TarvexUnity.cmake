# Unity builds of the libraries. Their files share most of what they compile besides their own
# code: the same Qt, Eigen and VTK inline functions and template instances, emitted again in
# every object. Compiled in batches of a few files each, that work is done once a batch; on two
# cores it is the larger part of a library's compile time. The batches stay small so that a
# build keeps both cores busy and an edit recompiles little.
#
# A file stays on its own when it cannot share a translation unit with the others:
# - one that includes ITK beyond its image class, which brings ITK's older copy of Eigen under
#   Eigen's own include guards;
# - one that includes VTK's threading headers, which must precede every Qt header;
# - one that uses OpenGL, whose GLEW header must precede the system's gl.h.
# Names at namespace scope must differ between the files of one library (anonymous namespaces
# included), as they would in any unity build.

option(TARVEX_UNITY "Compile the libraries' files in batches (unity build)" ON)

set(TARVEX_UNITY_ALONE_REGEX
  "#include [<\"](itk|vtkSMPTools|vtkSMPThreadLocal|tbb/|GL/|QOpenGL|QGLWidget|views/gl/)")

# The targets defined in `dir` and below whose type matches `type_regex`.
function(tarvex_collect_targets dir type_regex out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "${type_regex}")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarvex_collect_targets(${sub} "${type_regex}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(tarvex_collect_libraries dir out)
  tarvex_collect_targets(${dir} "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$" found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tarvex_unity(<dir>...): every library target under the folders compiles in batches: its
# files in their order, six to a batch, the ones that stay alone apart. A class's moc output
# (TarvexMoc.cmake) joins the batch of the class's own file: it includes the header after that
# file, as the file's own last line would. One whose file has no batch and keeps clear of the
# precompiled header (ITK) goes into a batch of such outputs, with it.
function(tarvex_unity)
  if(NOT TARVEX_UNITY)
    return()
  endif()
  foreach(dir IN LISTS ARGN)
    tarvex_collect_libraries(${dir} targets)
    foreach(target IN LISTS targets)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
      # GCC takes a file included into a batch for a header, and warns of every type of it
      # that holds a member of an anonymous namespace.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      tarvex_sources_including(${target} "${TARVEX_UNITY_ALONE_REGEX}" alone)
      tarvex_sources_including(${target} "." all)
      get_target_property(moc_outputs ${target} TARVEX_MOC_OUTPUTS)
      if(NOT moc_outputs)
        set(moc_outputs)
      endif()
      set(batch 0)
      set(in_batch 0)
      foreach(source IN LISTS all)
        string(REGEX REPLACE "\\.cpp$" ".h" header "${source}")
        tarvex_moc_output(${target} "${header}" moc)
        if(NOT moc IN_LIST moc_outputs)
          set(moc)
        endif()
        list(REMOVE_ITEM moc_outputs "${moc}")
        if(source IN_LIST alone)
          get_source_file_property(no_pch "${source}" TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
          if(moc AND NOT no_pch)
            get_filename_component(name "${source}" NAME_WE)
            set_source_files_properties("${source}" "${moc}" TARGET_DIRECTORY ${target}
              PROPERTIES UNITY_GROUP "alone_${name}")
          elseif(moc)
            list(APPEND moc_outputs "${moc}") # with the outputs without a file of their own
          endif()
          continue()
        endif()
        set_source_files_properties("${source}" ${moc} TARGET_DIRECTORY ${target}
          PROPERTIES UNITY_GROUP "batch${batch}")
        math(EXPR in_batch "${in_batch} + 1")
        if(in_batch EQUAL 6)
          math(EXPR batch "${batch} + 1")
          set(in_batch 0)
        endif()
      endforeach()
      if(moc_outputs)
        set_source_files_properties(${moc_outputs} TARGET_DIRECTORY ${target}
          PROPERTIES UNITY_GROUP "moc")
      endif()
      # A library that compiles as one batch parses the common headers once either way: a
      # precompiled header of them would only add its own build.
      list(LENGTH all count)
      if(NOT alone AND count LESS_EQUAL 6)
        set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS "")
      endif()
    endforeach()
  endforeach()
endfunction()

# tarvex_unity_programs(<dir>...): every program under the folders compiles its files as one
# batch, the ones that stay alone apart. A test program's files share their fixtures' headers
# (GoogleTest, the widgets, the scene) and are compiled without optimisation, so parsing those
# headers again for each file is most of its compile time.
function(tarvex_unity_programs)
  if(NOT TARVEX_UNITY)
    return()
  endif()
  foreach(dir IN LISTS ARGN)
    tarvex_collect_targets(${dir} "^EXECUTABLE$" targets)
    foreach(target IN LISTS targets)
      tarvex_sources_including(${target} "${TARVEX_UNITY_ALONE_REGEX}" alone)
      tarvex_sources_including(${target} "." all)
      list(REMOVE_ITEM all ${alone})
      list(LENGTH all count)
      if(count LESS 2)
        continue()
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      set_source_files_properties(${all} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "program")
    endforeach()
  endforeach()
endfunction()
