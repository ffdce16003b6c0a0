# Runs the HRTF table generator into OUTPUT and compares each table with the one in COMMITTED.
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}")
execute_process(COMMAND "${GENERATOR}" "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the generator failed: ${result}")
endif()
foreach(rate 44100 48000 88200 96000 192000)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
                  "${OUTPUT}/hrtf_${rate}.bino" "${COMMITTED}/hrtf_${rate}.bino" RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "hrtf_${rate}.bino differs from what the generator makes")
  endif()
endforeach()
