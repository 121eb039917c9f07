# Precompiled headers. Nearly every file of Tarvex and of its tests parses the same Qt, Eigen,
# ITK and standard headers before its own code: half of a typical compile. A precompiled copy
# of them per library target, and one shared by every test program, takes that off each file.
# The lists are third-party headers only, so a change in Tarvex never rebuilds a header; and
# nothing of OpenGL, since GLEW has to come before the system's gl.h in the files that use it.
# TARVEX_PCH=OFF builds without them (that build must stay green too: every file still
# includes what it uses).

# On by default with clang only: GCC's precompiled headers are large files that every compile
# loads whole, and the Release build took 6 % longer with them than without (two cores).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(TARVEX_PCH "Precompile the common third-party headers" ON)
else()
  option(TARVEX_PCH "Precompile the common third-party headers" OFF)
endif()

# What ccache needs to cache the files compiled with a precompiled header.
if(TARVEX_PCH AND CCACHE_PROGRAM)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

set(TARVEX_PCH_STD <algorithm> <array> <cmath> <cstdint> <cstring> <functional> <limits> <map>
  <memory> <set> <string> <utility> <vector>)
set(TARVEX_PCH_EIGEN <Eigen/Core> <Eigen/Geometry>)
set(TARVEX_PCH_QTCORE <QObject> <QString> <QStringList> <QVector> <QFile> <QFileInfo> <QDir>
  <QPointer> <QTimer>)
set(TARVEX_PCH_QTWIDGETS <QWidget> <QDialog> <QLabel> <QPushButton> <QComboBox> <QCheckBox>
  <QLineEdit> <QSpinBox> <QVBoxLayout> <QHBoxLayout> <QGridLayout> <QAction> <QMenu>
  <QMouseEvent> <QImage>)
set(TARVEX_PCH_ITK <itkImage.h>)
set(TARVEX_PCH_ITKIO <itkImage.h> <itkImageFileReader.h> <itkImageFileWriter.h> <itkImageIOBase.h>)

# Most ITK headers (image IO, transforms, filters) bring ITK's own older copy of Eigen, which
# shares Eigen's include guards: no file may see both. A file that includes one side
# compiles without a precompiled header holding the other.
set(TARVEX_PCH_ITKIO_REGEX "#include [<\"]itk")
set(TARVEX_PCH_EIGEN_REGEX "#include [<\"](Eigen/|scene/math/|scene/pointsets/)")
# VTK's threading headers bring TBB, whose `emit()` Qt's `emit` keyword would rewrite: they
# must come before any Qt header, which a precompiled header of Qt's cannot allow.
set(TARVEX_PCH_TBB_REGEX "#include [<\"](vtkSMPTools|vtkSMPThreadLocal|tbb/)")

# tarvex_sources_including(<target> <regex> <out> [<file regex>]): the target's own .cpp files
# (or the files whose names match <file regex>; absolute paths, none generated) with a line
# matching <regex>; an include of ITK's image class alone does not count (it stays clear of
# ITK's Eigen).
function(tarvex_sources_including target regex out)
  set(files "\\.cpp$")
  if(ARGC GREATER 3)
    set(files "${ARGV3}")
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(found)
  set(in_source_build OFF)
  if(PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
    set(in_source_build ON)
  endif()
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "${files}")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${dir}/${source}")
    endif()
    # Generated files (moc and resource outputs) are none of the target's own: they exist only
    # once built, and the configure after a build must find the same files as the first one.
    # Their property is not visible from the target's folder, so the build tree tells them.
    string(FIND "${source}" "${PROJECT_BINARY_DIR}/" in_build_tree)
    get_source_file_property(generated "${source}" GENERATED)
    if(NOT EXISTS "${source}" OR generated OR (in_build_tree EQUAL 0 AND NOT in_source_build))
      continue()
    endif()
    file(STRINGS "${source}" hits REGEX "${regex}")
    list(FILTER hits EXCLUDE REGEX "#include [<\"]itkImage\\.h[>\"]")
    if(hits)
      list(APPEND found "${source}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tarvex_pch_skip_clashing(<target> <headers hold Eigen: ON/OFF>)
function(tarvex_pch_skip_clashing target with_eigen)
  if(with_eigen)
    set(regex "${TARVEX_PCH_ITKIO_REGEX}")
  else()
    set(regex "${TARVEX_PCH_EIGEN_REGEX}")
  endif()
  tarvex_sources_including(${target} "${regex}|${TARVEX_PCH_TBB_REGEX}" clashing)
  foreach(source IN LISTS clashing)
    set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# tarvex_precompile(<set> <target>...): <set> is eigen, core, core_eigen, core_eigen_itk,
# core_itkio or widgets_eigen, the headers every listed target can reach through what it links.
function(tarvex_precompile set)
  if(NOT TARVEX_PCH)
    return()
  endif()
  set(headers ${TARVEX_PCH_STD})
  if(set MATCHES "core|widgets")
    list(APPEND headers ${TARVEX_PCH_QTCORE})
  endif()
  if(set MATCHES "widgets")
    list(APPEND headers ${TARVEX_PCH_QTWIDGETS})
  endif()
  if(set MATCHES "eigen")
    list(APPEND headers ${TARVEX_PCH_EIGEN})
  endif()
  if(set MATCHES "itkio")
    list(APPEND headers ${TARVEX_PCH_ITKIO})
  elseif(set MATCHES "itk")
    list(APPEND headers ${TARVEX_PCH_ITK})
  endif()
  string(FIND "${set}" "eigen" eigen_at)
  if(eigen_at EQUAL -1)
    set(with_eigen OFF)
  else()
    set(with_eigen ON)
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_precompile_headers(${target} PRIVATE ${headers})
      tarvex_pch_skip_clashing(${target} ${with_eigen})
    endif()
  endforeach()
endfunction()
