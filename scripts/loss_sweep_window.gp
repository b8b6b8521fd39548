# The window levels of the loss sweep: data transmissions per message
# against the loss rate at levels 5 and 6 (95 % intervals from batch means)
# beside their theory, and below the messages per second of levels 2, 5
# and 6 (level 2's from the stop-and-wait sweep's csv).
#   gnuplot -e "csv='loss_sweep_window.csv'; level2='loss_sweep.csv'; png='loss_sweep_window.png'; w=8" scripts/loss_sweep_window.gp
# Columns of csv used: 1 level, 2 rate, 6 mean, 8-9 interval, 16 messages
# per second. Of level2: 1 rate, 2 messages, 20 session seconds.
set terminal pngcairo size 900,780 font ",11"
set output png
set datafile separator ","
set multiplot
gbn(x) = x < 0 ? NaN : (1 - x / 100.0 + w * x / 100.0) / (1 - x / 100.0)
sr(x) = x < 0 ? NaN : 1 / (1 - x / 100.0)**2
set grid
set xrange [-3:73]
set xtics 10

set size 1, 0.55
set origin 0, 0.45
set title sprintf("Window levels, W = %d: measured against theory (95 %% intervals)", w)
set key top left box opaque
set ylabel "data transmissions per message"
set logscale y
set yrange [0.8:*]
plot gbn(x) with lines lw 2 lc rgb "#1f77b4" title "Go-Back-N (1-p+Wp)/(1-p)", \
     sr(x) with lines lw 2 lc rgb "#2ca02c" title "Selective Repeat 1/(1-p)^2", \
     csv using ($1 == 5 ? $2 : NaN):6:8:9 skip 1 with yerrorbars pt 7 ps 1.1 lw 1.5 \
       lc rgb "#d62728" title "level 5 (Go-Back-N), measured", \
     csv using ($1 == 6 ? $2 : NaN):6:8:9 skip 1 with yerrorbars pt 5 ps 1.1 lw 1.5 \
       lc rgb "#9467bd" title "level 6 (Selective Repeat), measured"

set size 1, 0.45
set origin 0, 0
unset title
set key top right box opaque
set xlabel "loss rate (%)"
set ylabel "messages per second"
set yrange [*:*]
plot csv using ($1 == 5 ? $2 : NaN):16 skip 1 with linespoints pt 7 lw 1.5 \
       lc rgb "#d62728" title "level 5", \
     csv using ($1 == 6 ? $2 : NaN):16 skip 1 with linespoints pt 5 lw 1.5 \
       lc rgb "#9467bd" title "level 6", \
     level2 using 1:($2 / $20) skip 1 with linespoints pt 9 lw 1.5 \
       lc rgb "#7f7f7f" title "level 2 (stop-and-wait)"
unset multiplot
