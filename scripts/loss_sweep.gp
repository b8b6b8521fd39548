# Data transmissions per message against the loss rate, with 95 % intervals,
# beside 1/(1-p)^2 for independent loss p on data and acknowledgement; below,
# each point's distance from that value, in per cent, beside the distance of
# 1/((1-d)(1-a)) for the fractions d and a of data and acknowledgements the
# generator's fixed sequence actually dropped.
#   gnuplot -e "csv='loss_sweep.csv'; png='loss_sweep.png'" scripts/loss_sweep.gp
# Columns used: 1 rate, 4 mean, 6-7 interval, 9 theory, 16 theory at the
# drawn losses.
set terminal pngcairo size 900,780 font ",11"
set output png
set datafile separator ","
set multiplot
theory(x) = 1 / (1 - x / 100.0)**2
set grid
set xrange [-3:73]
set xtics 10

set size 1, 0.62
set origin 0, 0.38
set title "Stop-and-wait at level 2: measured against 1/(1-p)^2 (95 % intervals)"
set key top left box opaque
set ylabel "data transmissions per message"
set yrange [0.8:*]
plot theory(x) with lines lw 2 lc rgb "#1f77b4" title "theory 1/(1-p)^2", \
     csv using 1:4:6:7 skip 1 with yerrorbars pt 7 ps 1.1 lw 1.5 lc rgb "#d62728" \
       title "measured (client trace), 95 % interval"

set size 1, 0.38
set origin 0, 0
unset title
set key bottom right box opaque
set xlabel "loss rate (%)"
set ylabel "measured / theory - 1 (%)"
set yrange [-6:6]
set ytics 2
plot 3 with lines dt 2 lc rgb "#7f7f7f" title "+-3 %", \
     -3 with lines dt 2 lc rgb "#7f7f7f" notitle, \
     0 with lines lw 1 lc rgb "#1f77b4" notitle, \
     csv using 1:(($4/$9-1)*100):(($6/$9-1)*100):(($7/$9-1)*100) skip 1 \
       with yerrorbars pt 7 ps 1.1 lw 1.5 lc rgb "#d62728" title "measured, 95 % interval", \
     csv using 1:(($16/$9-1)*100) skip 1 with points pt 4 ps 1.6 lw 1.5 lc rgb "#2ca02c" \
       title "1/((1-d)(1-a)), d and a the fractions dropped"
unset multiplot
