# setpoint_tool_test(NAME FILE): the pytest file FILE of the calling
# directory as the test tools.NAME. Such tests do not depend on the target,
# so the host build alone runs them.
function(setpoint_tool_test name file)
  add_test(NAME tools.${name}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -rfE
            ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set_tests_properties(tools.${name} PROPERTIES
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 300)
endfunction()
