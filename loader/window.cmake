# The loader window: the toolkit-free presenter, and on it the Qt 6 form
# and the RavikLoader program.
if(NOT TARGET loader_engine)
  message(STATUS "loader_engine missing: the loader window is not built")
  return()
endif()

# The handlers' logic, shared by every front end.
add_library(loader_presenter STATIC ${CMAKE_CURRENT_LIST_DIR}/presenter.cpp)
target_include_directories(loader_presenter PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(loader_presenter PUBLIC loader_engine)

if(NOT RAVIK_BUILD_GUI)
  return()
endif()
find_package(Qt6 QUIET COMPONENTS Widgets)
if(NOT Qt6Widgets_FOUND)
  message(STATUS "Qt6 Widgets not found: RavikLoader is not built")
  return()
endif()

add_library(loader_window STATIC ${CMAKE_CURRENT_LIST_DIR}/Main.cpp ${CMAKE_CURRENT_LIST_DIR}/Main.h)
set_target_properties(loader_window PROPERTIES AUTOMOC ON)
target_link_libraries(loader_window PUBLIC loader_presenter Qt6::Widgets)

add_executable(RavikLoader WIN32 ${CMAKE_CURRENT_LIST_DIR}/main_qt.cpp)
target_link_libraries(RavikLoader PRIVATE loader_window)
