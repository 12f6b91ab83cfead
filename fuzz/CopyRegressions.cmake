# Copies fuzz/regressions/<target>/* into the seed corpus of each target.
#   cmake -DFROM=.../fuzz/regressions -DTO=.../fuzz-seeds -P CopyRegressions.cmake
file(GLOB targets RELATIVE ${FROM} ${FROM}/*)
foreach(target IN LISTS targets)
  if(IS_DIRECTORY ${FROM}/${target})
    file(GLOB inputs ${FROM}/${target}/*)
    file(COPY ${inputs} DESTINATION ${TO}/${target})
  endif()
endforeach()
