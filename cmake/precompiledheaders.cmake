# Reading Qt's headers is most of compiling a file of ours that has little code of its own (a test,
# a small library), and every target reads the same ones. Two precompiled headers are made once per
# build tree and used by every target there: Qt Core's most used headers, for everything, and those
# with Qt Gui's and Widgets' for the window and what links it. Each header lists only modules its
# users link, so a layer below the window still cannot use a widget without linking it.
#
# A precompiled header holds what it was made with: its users must be compiled with the same
# options and define the macros it was made with (QT_CORE_LIB; for the window's also QT_GUI_LIB and
# QT_WIDGETS_LIB), which the two holder targets below keep to the least. gcc uses it only when that
# holds, and otherwise reads the headers as usual and says so (-Winvalid-pch, which CMake adds).
option(PELIX_PRECOMPILE_HEADERS "Precompile Qt's headers once per build tree" ON)

set(PELIX_PCH_CORE
    <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QHash>
    <QList> <QObject> <QRegularExpression> <QSet> <QStandardPaths> <QString> <QStringList> <QTimer>
    <QUrl> <QVariant>)
set(PELIX_PCH_WIDGETS
    ${PELIX_PCH_CORE} <QAction> <QApplication> <QHBoxLayout> <QHeaderView> <QImage> <QKeyEvent>
    <QLabel> <QLineEdit> <QMainWindow> <QMenu> <QMessageBox> <QPainter> <QPixmap> <QPointer>
    <QPushButton> <QScreen> <QTableView> <QVBoxLayout> <QWidget>)

# Every target of ours below `dir`, in its subdirectories too.
function(pelix_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    pelix_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target is defined: each library and program compiled from our sources takes
# the window's header when it links the window (or is it), Qt Core's otherwise.
function(pelix_precompile_headers)
  if(NOT PELIX_PRECOMPILE_HEADERS)
    return()
  endif()
  set(holder ${PROJECT_SOURCE_DIR}/cmake/precompiledheader.cpp)
  add_library(pelixpch_core OBJECT ${holder})
  target_link_libraries(pelixpch_core PRIVATE Qt6::Core)
  target_precompile_headers(pelixpch_core PRIVATE ${PELIX_PCH_CORE})
  set_target_properties(pelixpch_core PROPERTIES AUTOMOC OFF)
  if(TARGET pelixwindow)
    add_library(pelixpch_widgets OBJECT ${holder})
    target_link_libraries(pelixpch_widgets PRIVATE Qt6::Widgets)
    target_precompile_headers(pelixpch_widgets PRIVATE ${PELIX_PCH_WIDGETS})
    set_target_properties(pelixpch_widgets PROPERTIES AUTOMOC OFF)
  endif()
  pelix_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^pelixpch_")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(target STREQUAL "pelixwindow" OR "pelixwindow" IN_LIST links)
      target_precompile_headers(${target} REUSE_FROM pelixpch_widgets)
    else()
      target_precompile_headers(${target} REUSE_FROM pelixpch_core)
    endif()
  endforeach()
endfunction()
