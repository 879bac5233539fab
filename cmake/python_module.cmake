# sorvanta_add_python_module(<name> SOURCES <file>... [LIBRARIES <target>...]
#                            [DESTINATION <dir in the wheel>])
#
# A pybind11 extension module <name> (PyInit_<name>) installed into
# DESTINATION (default: the top of the wheel, beside the packages). Its code is
# hidden and a linker version script exports PyInit_* alone, so that neither
# the library's symbols nor the weak std:: ones a module pulls in are visible
# to the interpreter or to ctypes.
set(SORVANTA_PYTHON_MODULE_EXPORTS "${CMAKE_CURRENT_LIST_DIR}/python_module.map")

function(sorvanta_add_python_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "SOURCES;LIBRARIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "sorvanta_add_python_module(${name}): no SOURCES")
  endif()
  if(NOT arg_DESTINATION)
    set(arg_DESTINATION .)
  endif()
  pybind11_add_module(${name} MODULE ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${SORVANTA_PYTHON_MODULE_EXPORTS}")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${SORVANTA_PYTHON_MODULE_EXPORTS}")
  install(TARGETS ${name} LIBRARY DESTINATION ${arg_DESTINATION})
endfunction()
