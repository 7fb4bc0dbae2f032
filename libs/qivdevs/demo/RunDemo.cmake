# Runs the demo and passes only when it exits with 0 and reports every frame written.
#   cmake -DDEMO=<exe> -DOUT=<folder> -DFRAMES=<n> -P RunDemo.cmake
execute_process(COMMAND ${DEMO} --simulate --frames ${FRAMES} --out ${OUT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo exited with ${rc}")
endif()
if(NOT out MATCHES "wrote ${FRAMES} frames")
  message(FATAL_ERROR "demo did not report ${FRAMES} frames written")
endif()
